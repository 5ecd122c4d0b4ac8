# Run by CPack after the package is built: takes the entry of /opt itself out of its files.
# /opt belongs to the system (base-files makes it), so dpkg must not delete it with the package.
# Debian packages are "ar" archives of debian-binary, control.tar.* and data.tar.*.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(work "${deb}.parts")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB data RELATIVE "${work}" "${work}/data.tar.*")
  file(GLOB control RELATIVE "${work}" "${work}/control.tar.*")
  if(NOT data STREQUAL "data.tar.gz")
    message(FATAL_ERROR "${deb}: expected data.tar.gz, found ${data}")
  endif()
  execute_process(COMMAND gzip -d data.tar.gz WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  # The archive is made again from its unpacked files, in the same order, owned by root as before,
  # with the modes Debian's packages have whatever the builder's umask: folders and programs
  # 0755, other files 0644.
  execute_process(COMMAND tar --list -f data.tar WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE entries
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" entries "${entries}")
  list(REMOVE_ITEM entries "" ./opt/ ./opt)
  list(JOIN entries "\n" names)
  file(WRITE "${work}/names" "${names}\n")
  file(MAKE_DIRECTORY "${work}/tree")
  execute_process(COMMAND tar -x -p -f ../data.tar WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${work}/data.tar")
  execute_process(COMMAND tar -c -f ../data.tar --format=gnu --owner=0 --group=0 --numeric-owner
                          --mode=u+rw,go=rX,a-st --no-recursion
                          -T ../names WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" debian-binary ${control} data.tar.gz WORKING_DIRECTORY "${work}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
