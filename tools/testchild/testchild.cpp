// Test child for the process runner. Each argument is one action, done in order:
//   out:TEXT  err:TEXT     write TEXT to standard output / error (\r \n \t \\ \xHH decoded)
//   lines:N                N lines "line i" each ended by CR LF, on standard output
//   big:N                  N bytes of 'x' on standard output
//   bigerr:N               N bytes of 'e' on standard error
//   sleep:MS               sleep
//   exit:CODE              exit with CODE
//   signal:N               raise signal N
//   grandchild:MS:TEXT     start a grandchild that keeps output open, sleeps MS, writes TEXT
//   fds                    write "fds:" and every open descriptor number
//   stdin                  write "stdin:" and the number of bytes read from standard input
//   cwd                    write the current directory
//   args                   write every argument between [ ]
//   pidfile:PATH           write the process id to PATH
//   survivor:PATH          start a grandchild that sleeps 30 s; its process id goes to PATH
// Without an exit action the program ends with 0.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r')
      out += '\r';
    else if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

void SleepMs(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t colon = a.find(':');
    std::string verb = a.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (verb == "out") {
      WriteAll(1, Decode(value));
    } else if (verb == "err") {
      WriteAll(2, Decode(value));
    } else if (verb == "lines") {
      long n = atol(value.c_str());
      for (long k = 1; k <= n; ++k) WriteAll(1, "line " + std::to_string(k) + "\r\n");
    } else if (verb == "big") {
      WriteAll(1, std::string(static_cast<size_t>(atol(value.c_str())), 'x'));
    } else if (verb == "bigerr") {
      WriteAll(2, std::string(static_cast<size_t>(atol(value.c_str())), 'e'));
    } else if (verb == "sleep") {
      SleepMs(atol(value.c_str()));
    } else if (verb == "exit") {
      return atoi(value.c_str());
    } else if (verb == "signal") {
      int sig = atoi(value.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
    } else if (verb == "grandchild") {
      size_t c2 = value.find(':');
      long ms = atol(value.substr(0, c2).c_str());
      std::string text = c2 == std::string::npos ? "" : Decode(value.substr(c2 + 1));
      pid_t pid = fork();
      if (pid == 0) {
        SleepMs(ms);
        WriteAll(1, text);
        _exit(0);
      }
    } else if (verb == "fds") {
      std::string list = "fds:";
      if (DIR* d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          if (atoi(e->d_name) == self) continue;
          list += " ";
          list += e->d_name;
        }
        closedir(d);
      }
      WriteAll(1, list + "\n");
    } else if (verb == "stdin") {
      char buf[256];
      long total = 0;
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) total += n;
      WriteAll(1, "stdin:" + std::to_string(total) + "\n");
    } else if (verb == "cwd") {
      char buf[4096];
      if (getcwd(buf, sizeof buf)) WriteAll(1, std::string(buf) + "\n");
    } else if (verb == "args") {
      for (int k = 1; k < argc; ++k) WriteAll(1, std::string("[") + argv[k] + "]");
      WriteAll(1, "\n");
    } else if (verb == "survivor") {
      pid_t pid = fork();
      if (pid == 0) {
        SleepMs(30000);
        _exit(0);
      }
      // Whole or not at all, as for pidfile.
      const std::string tmp = value + ".tmp";
      FILE* f = fopen(tmp.c_str(), "w");
      if (f) {
        fprintf(f, "%d\n", static_cast<int>(pid));
        fclose(f);
        rename(tmp.c_str(), value.c_str());
      }
    } else if (verb == "pidfile") {
      // Renamed into place whole: a test that waits for the file may kill us at once.
      const std::string tmp = value + ".tmp";
      FILE* f = fopen(tmp.c_str(), "w");
      if (f) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
        rename(tmp.c_str(), value.c_str());
      }
    }
  }
  return 0;
}
