#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: fuzz/corpus/<target>/<seed>.

Usage: scripts/make_fuzz_corpus.py [CORPUS_DIR]   (default: fuzz/corpus beside this script)

One function per target (fuzz/<target>_fuzz.cpp) returns its seeds as {name: bytes}; a new
target adds its function to TARGETS. Inputs that a fuzz run found are kept here as seeds too,
so the corpus is always what this script writes: each target's folder is replaced whole.

Structured inputs use the layout of fuzz/support/fuzz_support.h: single bytes, and fields of
one length byte plus that many bytes; what follows the fields is the file the reader reads.
"""
import base64
import shutil
import struct
import sys
from pathlib import Path


# Inputs that fuzz runs found, per target: {name: base64}. Each named the fault it showed.
FOUND = {
    "jobs_reader": {
        # A key repeated in "jobs": removing the machine of its second line took the first line.
        "found-repeated-key-removal":
            "AgoAAABbam9ic10Kam9iMT0vdm1zL2EvYS52oqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioltqb2JzXQ0Fam9iMT0vdm1zL2EvYS52bXgNCmpvYjI9Ii92bXMvdm1zL3BsYWluLnZteAoKW2pvYjFdCklzU2VsZWN0ZWQ9dHJ1ZQpSdW5Gb3JlZ3JvdW5kPWZhbHNlCnNjaGVkdWxlMT15ZXMKc2NoZWR1bGVCPSJvbiIKCltqb2I2XQpJc1NlbGVjdGVkPVRSVUUKUnVuRm9yZWdyb3VuZD0gT24K",
    },
    "program_params": {
        # A name that begins with a UTF-8 mark, written into an empty file, read back as another.
        "found-name-with-mark": "DO+7vzIAAAAAANGWnRBicmE=",
    },
    "shell_link": {
        # A network target with an empty share name (two backslashes after the server): it read
        # back with one backslash less.
        "found-empty-share-name": "cAz///////cAASFcXHQgbCFpbgEhXFx0IGwhaW5rMXZs",
    },
    "update_document": {
        # A value with NUL characters, which no XML document can carry, written into one.
        "found-nul-in-value": "AAUxLjAueAUxLjEueQAAgXsAAGBhAAAAAzEuMgMxLjMAAAA8YS8+PGIvPnQ+PC91PnRyYWlsaW5n",
        # A version part with NUL characters: the error's text ends at the first of them.
        "found-nul-in-version": "LTIxNDc0ODM2NDguMC4wAAAAPHU+PGxhdGVzdD48Yj5kZWVwPC9iPjwvbGF0ZXN0PjwvdT4=",
    },
    "ini_store": {
        # A new key with a lone CR end before an empty line ending in LF: the empty line was lost.
        "found-lone-cr-before-empty-line":
            "AAAHZ2VuZXJhbBFBVVRPU1RBUlQuZW5hYmxlZAVmYWxzATENAAtgAWt2dgABAQEBAAAAAG9yZSBhbnkgc2VjdGlvbgpbR2VuZXJhbF0KY29uZmkAAAAAAAAAAG49MC4wCmF1dG9zdA0KDQphcnQuRW5hYmxlZD10cnVlCgpbT3RoZXJdCmtleSA9IHZhbHVlCjsgY29tbWX/////////////////////////////////////////////////////////////////////////////ZCBzZWN0aW9uCg==",
    },
}


def b(text):
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


def field(text):
    data = b(text)
    assert len(data) < 256, data
    return bytes([len(data)]) + data


def utf16(text, big_endian=False):
    return (b"\xfe\xff" + text.encode("utf-16-be")) if big_endian else (b"\xff\xfe" + text.encode("utf-16-le"))


# ---- key=value reader -----------------------------------------------------------------------

VMX = """.encoding = "UTF-8"
config.version = "8"
virtualHW.version = "19"
displayName = "Build ""agent"" 2"
guestOS = "ubuntu-64"
memsize = "4096"
numvcpus = "2"
nvram = "agent.nvram"
ide1:0.present = "TRUE"
ide1:0.deviceType = "cdrom-image"
ide1:0.fileName = "/isos/debian 12.iso"
ide1:0.startConnected = "FALSE"
scsi0.present = "TRUE"
scsi0.virtualDev = "lsilogic"
scsi0:0.present = "TRUE"
scsi0:0.fileName = "agent.vmdk"
scsi0:2.present = "TRUE"
scsi0:2.fileName = "/data/other disk/data.vmdk"
sata0.present = "TRUE"
sata0:1.present = "TRUE"
sata0:1.deviceType = "rawDisk"
sata0:1.fileName = "raw.vmdk"
nvme0.present = "FALSE"
nvme0:0.fileName = "nvme.vmdk"
checkpoint.vmState = "agent-1.vmss"
cleanShutdown = "TRUE"
annotation = "first line|0Asecond"
uuid.bios = "56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc"
rollingTier0.live = "yes"
extendedConfigFile = "agent.vmxf"
"""


def ini_reader():
    return {
        "vmx": b(VMX),
        "inventory": b('vmlist1.config = "/vms/a.vmx"\nvmlist12.config = "b"\n# vmlist99.config = "c"\n'
                       '  #vmlist98.config = "d"\nvmlistX.config = "e"\nsnapshot.lastUID = "3"\n'),
        "duplicates-and-case": b('A = 1\na = 2\nDISPLAYNAME = """"\nkey="x""y"\nkey2="open\n'),
        "equals-in-value": b("a = b = c\n= empty key\nnovalue\n=\n"),
        "numbers": b("n = 0x7fffffff\nm = $FF\nx = 99999999999\ny = -2147483648\nz = +12\n"
                     "w = 2147483648\nv = -\nu = 0X1f\nt =  42 \n"),
        "booleans": b('t1 = TRUE\nt2 = " yes "\nt3 = "yes"\nf1 = 1\nf2 = on\nf3 = ""\n'),
        "adapters": b("sata0.present = TRUE\nsata0:1.fileName = x\nscsi 1:0.present = TRUE\n"
                      "SCSI2:3.present = TRUE\nscsi-1:0.x = y\nnvme99999999999:0.x = y\n"),
        "utf16le": utf16('displayName = "Zwölf"\r\nmemsize = "512"\r\n'),
        "utf16be-odd": utf16("a = 1\n", big_endian=True) + b"\x00",
        "utf8-bom-cr": b("\xef\xbb\xbfdisplayName = \"x\"\rmemsize = 1\r"),
        "empty": b""}


def vmx_reader():
    return {
        "machine": b(VMX),
        "encrypted": b('displayName = "Secret"\nencryption.keySafe = "vmware:key/list/(pair/(phrase/abc))"\n'
                       'encryptedVM.guid = "{1234}"\nmemsize = "2048"\nscsi0:0.fileName = "x.vmdk"\n'),
        "partial-encryption": b('displayName = "Half"\nencryption.keySafe = "k"\nencryptionType = "partial"\n'
                                'guestOS = "windows9-64"\nmemsize = "2048"\n'),
        "encryption-type-case": b('encryption.keySafe = "k"\nencryptionType = "Partial"\n'),
        "vmx-encryption-type": b('displayName = "Win 11"\nencryption.keySafe = "k"\nencryption.data = "d"\n'
                                 'vmx.encryptionType = "partial"\nguestOS = "windows11-64"\nmemsize = "8192"\n'
                                 'nvme0:0.fileName = "w.vmdk"\n'),
        "bounds": b("scsi63:0.present = TRUE\nscsi64:0.present = TRUE\nscsi0:255.fileName = a\n"
                    "scsi0:256.fileName = b\nnvme3:7.deviceType = cdrom-raw\nide0:01.present = TRUE\n"),
        "spacing-and-case": b("SCSI0:0.FileName=x.vmdk\n scsi0:1.present = true\nSata0:0.DeviceType = ATAPI-CDROM\n"
                              "sata0:0.startconnected = yes\n# scsi9:9.present = TRUE\n"),
        "utf16be": utf16('displayName = "Über"\nguestOS = "other"\n', big_endian=True),
        "empty": b""}


# ---- job list --------------------------------------------------------------------------------

JOBS = """[jobs]
job1=/vms/a/a.vmx
job2="/vms/b b/b.vmx"
Job3=/not/a/job.vmx
job 5=  /vms/c.vmx
jobX=/vms/x.vmx
notes=/vms/notes.vmx
job=/vms/plain.vmx

[job1]
IsSelected=true
RunForeground=false
schedule1=yes
scheduleB="on"

[job2]
IsSelected=TRUE
RunForeground= On
"""


def jobs(op, pick=0, flag=0, last=0, path="", text=JOBS):
    return bytes([op, pick, flag, last]) + field(path) + b(text)


def jobs_reader():
    crlf = JOBS.replace("\n", "\r\n")
    return {
        "select-first": jobs(0, pick=0, flag=1),
        "foreground-second": jobs(1, pick=8, flag=1),
        "select-blanks-and-case": jobs(0, pick=8 | 4 | 2, flag=0),
        "select-unlisted": jobs(0, pick=1, flag=1, path="job9"),
        "select-crlf": jobs(0, pick=16, flag=1, text=crlf),
        "remove-first": jobs(2, pick=0),
        "remove-quoted": jobs(2, pick=8 | 2),
        "remove-by-text": jobs(2, pick=1, path="/vms/c.vmx"),
        "remove-unlisted": jobs(2, pick=1, path="/vms/none.vmx"),
        "remove-listed-twice": jobs(2, pick=1, path="/vms/a.vmx",
                                    text="[jobs]\njob1=/vms/a.vmx\njob2=/vms/a.vmx\n[job1]\nIsSelected=true\n"
                                         "[job2]\nIsSelected=false\n"),
        "add-new": jobs(3, pick=1, last=7, path="/vms/new vm/Zwölf.vmx"),
        "add-listed": jobs(3, pick=2, last=7),
        "add-below-file-numbers": jobs(3, pick=1, last=0, path="/vms/d.vmx"),
        "add-no-number-left": jobs(3, pick=1, last=254, path="/vms/e.vmx"),
        "add-to-missing-file": jobs(3 | 0x80, pick=1, last=3, path="/vms/first.vmx"),
        "add-line-break": jobs(3, pick=1, path="/vms/a\nb.vmx"),
        "no-sections": jobs(0, pick=0, flag=1, text="[jobs]\njob7=/vms/s.vmx\n"),
        "no-jobs": jobs(2, pick=1, path="x", text="[other]\nkey=value\n"),
        # The job key "jobs" names the list's own section (its removal once erased every job).
        "remove-job-named-jobs": jobs(2, pick=1, path="/vms/j.vmx",
                                      text="[jobs]\njobs=/vms/j.vmx\njob1=/vms/a.vmx\n[job1]\nIsSelected=true\n"),
    }


# ---- ini store -------------------------------------------------------------------------------

STORE = """; settings
top=before any section
[General]
config.version=1.0
autostart.Enabled=true

[Other]
key = value
; comment=not a key
Key=second of the name
[general]
late=shadowed section
"""


def edit(kind, section="", key="", value=""):
    return bytes([kind]) + field(section) + field(key) + field(value)


def store(edits, text=STORE):
    return bytes([len(edits) - 1]) + b"".join(edits) + b(text)


def ini_store():
    return {
        "rewrite-key": store([edit(0, "general", "AUTOSTART.enabled", "false")]),
        "new-key": store([edit(0, "Other", "fresh", " padded value ")]),
        "new-section": store([edit(1, "New Section", "k", "v")]),
        "no-final-break": store([edit(0, "b", "k", "v"), edit(0, "a", "n", "1")], "[a]\nx=1"),
        "crlf-and-blank-tail": store([edit(0, "a", "y", "2")], "[a]\r\nx=1\r\n\r\n\r\n[b]\r\n"),
        "bom": store([edit(0, "a", "x", "3")], "\ufeff[a]\nx=1\n"),
        "utf16": store([edit(0, "a", "x", "4")], utf16("[a]\r\nx=1\r\n")),
        "delete": store([edit(2, "Other", "key"), edit(2, "Other", "KEY"), edit(2, "Other", "none")]),
        "erase": store([edit(3, "general"), edit(3, "general"), edit(3, "missing")]),
        "refused-names": store([edit(0, "a]", "k", "v"), edit(0, "a", "k=v", "v"), edit(0, " a", "k", "v"),
                                edit(0, "a", "[k", "v")]),
        "refused-value": store([edit(0, "a", "k", "v\nw")], "[a]\nk=1\n"),
        "lone-cr": store([edit(0, "a", "k", "v")], "[a]\rk=1\rj=2"),
        "empty-file": store([edit(0, "s", "k", "v"), edit(0, "s", "k", "w")], ""),
    }


# ---- inventories -----------------------------------------------------------------------------

INVENTORY = """.encoding = "UTF-8"
vmlist1.config = "/home/user/vms/a/a.vmx"
vmlist1.DisplayName = "A"
vmlist1.ParentID = "0"
vmlist1.ItemID = "1"
vmlist1.SeqID = "0"
vmlist1.IsFavorite = "FALSE"
vmlist1.IsClone = "TRUE"
vmlist1.CfgVersion = "8"
vmlist1.State = "normal"
vmlist1.UUID = "56 4d 01 02"
vmlist3.config = "/vms/my vm/Zwölf.vmx"
vmlist3.State = "Paused"
vmlist3.ItemID = "0x10"
index0.field0 = "vmlist1"
"""

PLAYER = """pref.mruVM0.filename = "/vms/p/p.vmx"
pref.mruVM0.displayName = "P"
pref.mruVM0.index = "0"
pref.mruVM2.filename = "/vms/q.vmx"
pref.mruVM2.index = "$2"
"""


def inventory_text():
    return {
        "workstation": b"\x00" + b(INVENTORY),
        "workstation-states": b"\x00" + b('vmlist1.State = "locked"\nvmlist2.State = "broken"\n'
                                          'vmlist3.State = "odd"\nvmlist2.config = "x"\n'),
        "workstation-only-zero": b"\x00" + b('vmlist0.config = "zero"\n'),
        "workstation-bound": b"\x00" + b('vmlist100001.config = "far"\nvmlist2.config = "near"\n'),
        "workstation-leading-zero": b"\x00" + b('vmlist02.config = "two"\nvmlist1.config = "one"\n'),
        "player": b"\x01" + b(PLAYER),
        "player-utf16": b"\x01" + utf16(PLAYER.replace("\n", "\r\n")),
        "player-empty": b"\x01",
    }


SHARED = """<ConfigRoot>
  <ConfigEntry id="0000">
    <objID>1</objID>
    <vmxCfgPath>vms/one/one.vmx</vmxCfgPath>
  </ConfigEntry>
  <ConfigEntry id="0001"><objID> 2 </objID><vmxCfgPath>vms/my vm/Zwölf.vmx</vmxCfgPath></ConfigEntry>
  <CONFIGENTRY><OBJID>3</OBJID><VMXCFGPATH>vms/missing.vmx</VMXCFGPATH></CONFIGENTRY>
  <ConfigEntry><objID>4</objID></ConfigEntry>
</ConfigRoot>
"""


def inventory_xml():
    return {
        "shared": b(SHARED),
        "pipe-entry": b("<ConfigRoot><ConfigEntry><objID>1</objID><vmxCfgPath>vms/pipe.vmx</vmxCfgPath>"
                        "</ConfigEntry><ConfigEntry><objID>2</objID><vmxCfgPath>vms/one/one.vmx</vmxCfgPath>"
                        "</ConfigEntry></ConfigRoot>"),
        "folder-entry": b("<ConfigRoot><ConfigEntry><objID>1</objID><vmxCfgPath>vms</vmxCfgPath>"
                          "</ConfigEntry></ConfigRoot>"),
        "bad-objid": b("<ConfigRoot><ConfigEntry><objID>1x</objID><vmxCfgPath>vms/one/one.vmx</vmxCfgPath>"
                       "</ConfigEntry></ConfigRoot>"),
        "not-well-formed": b("<ConfigRoot><ConfigEntry>"),
        "entity": b('<!DOCTYPE r [<!ENTITY p "vms/one/one.vmx">]><r><ConfigEntry><objID>1</objID>'
                    "<vmxCfgPath>&p;</vmxCfgPath></ConfigEntry></r>"),
        "empty": b"",
    }


# ---- settings --------------------------------------------------------------------------------

ENVIRONMENT = """[base]
homePath=/home/user/.local/share/
tolbrin.mainPath=/opt/tolbrin/
tolbrin.AppLibraryPath=/opt/tolbrin/Library/
tolbrin.UserAppLogPath=/home/user/.local/share/Tolbrin/Logs/
tolbrin.EmailLogging='"on"'
tolbrin.ShutdownNotSuspend= TRUE
tolbrin.DisableRunningCheck="1"
[vmware]
workstation.mainPath=/usr/bin/
workstation.vmrun=/usr/bin/vmrun
workstation.kvm=/usr/bin/vmware-kvm
workstation.player=
[system]
windows.zip=/opt/tolbrin/7za
windows.unzip=/opt/tolbrin/7za
"""


def environment(writes, text=ENVIRONMENT):
    return bytes([len(writes)]) + b"".join(bytes([s]) + field(v) for s, v in writes) + b(text)


def environment_settings():
    return {
        "written": environment([]),
        "rewrite-vmrun": environment([(10, "/opt/vm ware/vmrun"), (7, " on ")]),
        "new-switch": environment([(8, "'1'")], "[base]\nhomePath=/h/\n"),
        "line-break": environment([(10, "a\nb")]),
        "utf16": environment([(4, "yes")], utf16(ENVIRONMENT)),
        "empty": environment([]),
    }


def general(mode, text):
    return bytes([mode]) + b(text)


def general_settings():
    valid = "[General]\nconfig.version=1.0\nautostart.Enabled=true\n"
    return {
        "switch-off": general(0, valid),
        "switch-on-desktop": general(3, valid.replace("true", "false")),
        "no-switch": general(2, "; kept\n[General]\nconfig.version=1.0\n\n[Other]\nx=1\n"),
        "spaced-values": general(0, "[general]\n config.version = 1.0 \nAUTOSTART.ENABLED = Yes \n"),
        "other-version-daemon": general(0, "[General]\nconfig.version=2.0\nautostart.Enabled=true\n"),
        "other-version-desktop": general(1, "[General]\nconfig.version=2.0\n"),
        "no-version-desktop": general(1, "[General]\nautostart.Enabled=true\n"),
        "empty": general(0, ""),
    }


# ---- parameters and run-once entry -----------------------------------------------------------

CONF = """# written by the installer
UserAppSupportPath=/var/lib/tolbrin/
SystemAppPath=/opt/tolbrin/
SystemAppLogPath = /var/log/tolbrin/
AppLibraryPath=/opt/tolbrin/Library/
"""


def params(name, value, text=CONF):
    return field(name) + field(value) + b(text)


def program_params():
    return {
        "rewrite": params("SystemAppLogPath", "/var/log/tolbrin 2/"),
        "case": params("userappsupportpath", " /srv/data/ "),
        "new": params("Extra", "x=y"),
        "bom-crlf": params("AppLibraryPath", "/lib/", "\ufeffAppLibraryPath=/old/\r\nSystemAppPath=/p/\r\n"),
        "duplicates": params("A", "3", "A=1\na=2\n;A=0\n"),
        "refused": params("a=b", "1"),
        "refused-comment": params("#x", "1"),
        "refused-blank": params(" x", "1"),
        "refused-value": params("A", "1\n2", "A=1\n"),
        "empty-file": params("SystemAppPath", "/opt/t/", ""),
    }


ENTRY = """[Desktop Entry]
Type=Application
Name=TolbrinLauncher
Exec="/bin/sh" "-c" "rm -f -- \\\\"$0\\\\" && exec \\\\"$@\\\\"" "/home/u/.config/autostart/TolbrinLauncher.desktop" "/opt/tolbrin/TolbrinLauncher"
NoDisplay=true
Terminal=false
X-RunOnce-Data="/opt/tolbrin/TolbrinLauncher"
"""


def run_once_seed(value, entry=ENTRY, name=None):
    return bytes([1 if name is not None else 0]) + field(value) + field(name or "") + b(entry)


def run_once():
    return {
        "quoted": run_once_seed('"/opt/tolbrin/TolbrinLauncher"'),
        "blanks": run_once_seed("/opt/my tolbrin/TolbrinLauncher"),
        "shell-characters": run_once_seed('"/opt/$HOME `id` \\"q\\" \\\\ %u %%/TolbrinLauncher"'),
        "padded": run_once_seed(" /opt/t/TolbrinLauncher\t"),
        "tabs-and-escapes": run_once_seed("/opt/a\\sb\\n\tc/Launcher"),
        "empty-program": run_once_seed('""'),
        "line-break": run_once_seed("/opt/a\nb"),
        "other-name": run_once_seed("/opt/t/L", name="Other Launcher ä"),
        "bad-name": run_once_seed("/opt/t/L", name="../x"),
        "garbage-entry": run_once_seed("/opt/t/L", entry="X-RunOnce-Data=outside\n[Desktop Entry\n=\\"),
        "data-in-other-group": run_once_seed("/opt/t/L", entry="[Other]\nX-RunOnce-Data=no\n"
                                             "[Desktop Entry]\nX-RunOnce-Data =  \\syes\\\\n\r\n"),
    }


# ---- database time texts ---------------------------------------------------------------------

def written(mode, t, offset):
    return bytes([0x80 | mode]) + t.to_bytes(6, "big") + offset.to_bytes(4, "big")


def stored(mode, text):
    return bytes([mode & 0x7f]) + b(text)


def db_time():
    return {
        "written-due": written(0x40 | 2, 123456789012, 3 * 86400000 + 5000),
        "written-plain-form": written(3, 98765432109, 3 * 86400000 + 1),
        "written-future": written(0x40 | 2, 5555555555, 1000),
        "written-old": written(2, 5555555555, 6 * 86400000),
        "written-backup": written(0x40 | 8 | 1, 77777777777, 20 * 86400000),
        "stored-full": stored(2, "2026-12-16T10:00:00.000Z"),
        "stored-blank-minutes": stored(2, "2026-12-16 10:00"),
        "stored-date": stored(4, "2026-12-16"),
        "stored-fraction-comma": stored(2, "2026-12-17T11:59:59,9999Z"),
        "stored-leap-day": stored(2, "2024-02-29T23:59:59"),
        "stored-no-such-day": stored(2, "2026-02-30T00:00:00"),
        "stored-hour-24": stored(2, "2026-12-16T24:00"),
        "stored-garbage": stored(2, "soon"),
        "stored-empty": stored(5, ""),
        "stored-backup-enabled": stored(8 | 1, "2026-12-01T00:00:00.000Z"),
        "stored-backup-old": stored(1, "2026-10-01T00:00:00.000Z"),
        "type0-garbage": stored(0, "not a time"),
        "before-floor": stored(2, "1999-09-08T00:00:00"),
    }


# ---- virtual disk descriptors ----------------------------------------------------------------

DESCRIPTOR = """# Disk DescriptorFile
version=1
encoding="UTF-8"
CID=fffffffe
parentCID=ffffffff
isNativeSnapshot="no"
createType="twoGbMaxExtentSparse"

# Extent description
RW 8323072 SPARSE "disk one-s001.vmdk"
RDONLY 8323072 FLAT "/vms/base disk-f002.vmdk" 0
NOACCESS 2048 ZERO
RW 100 VMFSSPARSE unquoted name.vmdk

# The Disk Data Base
#DDB
ddb.adapterType = "lsilogic"
ddb.geometry.cylinders = "16383"
ddb.geometry.heads = "16"
ddb.geometry.sectors = "63"
ddb.geometry.biosCylinders = "1024"
ddb.longContentID = "8a1f0c3e5b7d9f21c4e6a8b0fffffffe"
ddb.uuid = "60 00 C2 9a 6b 4f 12 34-56 78 9a bc de f0 12 34"
ddb.virtualHWVersion = "21"
ddb.thinProvisioned = "1"
ddb.deletable = "false"
parentFileNameHint="/vms/parent disk.vmdk"
"""


def extent(mode=0, sectors="2048", kind="FLAT", name="x-flat.vmdk", offset="0", text=DESCRIPTOR):
    return bytes([mode]) + field(sectors) + field(kind) + field(name) + field(offset) + b(text)


def vmdk_text():
    return {
        "split-sparse": extent(),
        "crlf": extent(1, "41943040", "SPARSE", "disk.vmdk", "", DESCRIPTOR.replace("\n", "\r\n")),
        "utf16": extent(2, "1", "ZERO", "", "", utf16(DESCRIPTOR)),
        "quotes-in-parts": extent(0, "1", "FLAT", "name with blanks ä.vmdk", "12 \"x\"",
                                  'RW 1 FLAT "open quote\nRW 2 FLAT "a"b" 7\nextent0.mode="RDONLY"\n'),
        "extent-keys": extent(0, "0x10", "flat", "x", "", 'extent3.fileName="far.vmdk"\n'
                              'EXTENT1.mode=RW\nextent99999999999.mode=RW\n# RW 1 FLAT "c.vmdk"\n'),
        "create-types": extent(1, "5", "V2I", "v.vmdk", "", 'createType = " VMFSthin "\nversion=0x3\n'
                               'createType="custom"\nCID=1\n'),
        # Numbers past the bound are ignored; one at the bound is left to the tests (a run over
        # 100,001 extents takes seconds under the sanitizers).
        "bound": extent(0, "1", "VMFSRDM", "r", "", "extent100001.mode=RW\nextent300.mode=RW\n"),
        "empty": extent(0, "", "", "", "", ""),
    }


def sparse_header(offset, size, high_offset=0, high_size=0):
    # After the magic the target adds: version, flags, capacity, grain size, then the
    # descriptor's offset and size in sectors (64 bits each, little-endian).
    h = struct.pack("<II", 1, 3) + struct.pack("<QQ", 8388608, 128)
    h += struct.pack("<II", offset, high_offset) + struct.pack("<II", size, high_size)
    return h + bytes(512 - 4 - len(h))


def sparse(pad, header, tail=b""):
    return bytes([pad]) + header + tail


def embedded(sectors, text=DESCRIPTOR):
    data = b(text)[:sectors * 512]  # a short area cuts the descriptor
    return data + bytes(sectors * 512 - len(data))


def vmdk_sparse():
    return {
        "descriptor": sparse(0, sparse_header(1, 3), embedded(3) + b"\x7f" * 512),
        "descriptor-no-final-break": sparse(0, sparse_header(1, 1), b('createType="custom"\nversion=2')
                                            + bytes(512 - 29)),
        "descriptor-zero-then-text": sparse(0, sparse_header(1, 1), b('createType="custom"\nversion=2\x00\nCID=1\n')
                                            + bytes(512 - 37)),
        "no-descriptor": sparse(0, sparse_header(0, 20), embedded(3)),
        "high-offset-bits": sparse(0, sparse_header(1, 3, high_offset=1, high_size=7), embedded(3)),
        "empty-size": sparse(0, sparse_header(1, 0), embedded(1)),
        "beyond-the-end": sparse(0, sparse_header(1, 4), embedded(3)),
        "huge-size": sparse(0, sparse_header(1, 0xFFFFFFFF), embedded(1)),
        "huge-offset": sparse(0, sparse_header(0xFFFFFFFF, 1), embedded(1)),
        "at-the-bound": sparse(5, sparse_header(1, 2048), embedded(1)),
        "past-the-bound": sparse(6, sparse_header(1, 2049), embedded(1)),
        "far-in-the-file": sparse(7, sparse_header(4096, 1), embedded(1)),
        "short-header": sparse(0, sparse_header(1, 1)[:200]),
        "older-format": sparse(8, sparse_header(1, 3), embedded(3)),
        "only-magic": sparse(0, b""),
    }


# ---- snapshot descriptor ---------------------------------------------------------------------

VMSD = """.encoding = "UTF-8"
snapshot.lastUID = "3"
snapshot.current = "3"
snapshot.numSnapshots = "2"
snapshot0.uid = "1"
snapshot0.filename = "machine-Snapshot1.vmsn"
snapshot0.displayName = "Before ""update"" 1"
snapshot0.description = "first|0Asecond"
snapshot0.createTimeHigh = "398714"
snapshot0.createTimeLow = "-1264928"
snapshot0.numDisks = "2"
snapshot0.disk0.fileName = "machine.vmdk"
snapshot0.disk0.node = "scsi0:0"
snapshot0.disk1.fileName = "/vms/data disk.vmdk"
snapshot0.disk1.node = "sata0:1"
snapshot0.numClones = "1"
snapshot0.clone0 = "/vms/clone/clone.vmx"
snapshot1.uid = "3"
snapshot1.parent = "1"
snapshot1.filename = "machine-Snapshot3.vmsn"
snapshot1.numDisks = "1"
snapshot1.disk0.fileName = "machine-000001.vmdk"
snapshot1.disk0.node = "scsi0:0"
numCloneOf = "1"
cloneOf0 = "/vms/parent/parent.vmx"
numSentinels = "2"
sentinel0 = "machine-000001-s001.vmdk"
sentinel1 = "machine-000001-s002.vmdk"
"""


def vmsd():
    return {
        "machine": b(VMSD),
        "crlf-utf16": utf16(VMSD.replace("\n", "\r\n")),
        "counts-disagree": b('snapshot.numSnapshots = "1"\nsnapshot2.uid = "5"\nsnapshot0.numDisks = "9"\n'
                             'snapshot0.disk3.node = "x"\nsnapshot0.numClones = "3"\nnumCloneOf = "-4"\n'
                             'numSentinels = "0x2"\nsentinel1 = "s"\n'),
        "no-snapshots-counted": b('snapshot.numSnapshots = "0"\nsnapshot0.uid = "1"\n'),
        "disk-numbers": b('snapshot.numSnapshots = "1"\nsnapshot0.disk 2.node = "a"\nSNAPSHOT0.DISK1.node = "b"\n'
                          'snapshot00.disk5.node = "c"\nsnapshot0.disk-1.node = "d"\nsnapshot0.disk+3.node = "e"\n'
                          'snapshot0.disk0x4.node = "f"\n# snapshot0.disk9.node = "g"\nsnapshot0.disks.node = "h"\n'),
        # As for the extents, the list numbers stay below the bound here; counts are capped.
        "bounds": b('snapshot.numSnapshots = "1"\nsnapshot300.uid = "1"\nsnapshot100001.uid = "2"\n'
                    'snapshot3.disk300.node = "a"\nsnapshot3.disk100001.node = "b"\n'
                    'numCloneOf = "-2147483648"\nsnapshot3.numClones = "99999999999"\n'),
        "count-past-the-bound": b('numSentinels = "100001"\nsentinel99999 = "last"\n'),
        # Disks and clones of all snapshots share one budget: the first snapshot takes it all.
        "budget-for-all-snapshots": b('snapshot.numSnapshots = "2"\nsnapshot0.disk100000.node = "a"\n'
                                      'snapshot1.disk0.node = "b"\nsnapshot0.numClones = "100000"\n'
                                      'snapshot1.numClones = "1"\nsnapshot1.clone0 = "c"\n'),
        "empty": b"",
    }


# ---- shell links -----------------------------------------------------------------------------

LINK_FIXTURES = Path(__file__).resolve().parent.parent / "tests" / "core" / "fixtures" / "lnk"


def link(target="", args="", desc="", workdir="", icon="", key=0, mods=0, icon_index=0, show=1,
         raw=b""):
    return (bytes([key, mods]) + struct.pack(">iI", icon_index, show) + field(target) + field(args)
            + field(desc) + field(workdir) + field(icon) + raw)


def link_bytes(flags, body=b"", hotkey=0):
    clsid = bytes.fromhex("0114020000000000c000000000000046")
    return (struct.pack("<I", 0x4C) + clsid + struct.pack("<II", flags, 0) + bytes(24)
            + struct.pack("<IiIHHII", 0, 2, 1, hotkey, 0, 0, 0) + body)


def link_info_local(path):
    volume = struct.pack("<IIII", 0x11, 3, 0, 0x10) + b"\0"
    header = 0x1C
    base_at = header + len(volume)
    suffix_at = base_at + len(path) + 1
    body = volume + path + b"\0" + b"\0"
    return struct.pack("<IIIIIII", header + len(body), header, 1, header, base_at, 0, suffix_at) + body


def shell_link():
    local = (LINK_FIXTURES / "windows_local.lnk").read_bytes()
    network = (LINK_FIXTURES / "windows_network.lnk").read_bytes()
    mapped = (LINK_FIXTURES / "windows_mapped_drive.lnk").read_bytes()
    ansi = link_bytes(0x2 | 0x4 | 0x20, link_info_local(b"C:\\vms\\caf\xe9.vmx")
                      + struct.pack("<H", 4) + b"desc" + struct.pack("<H", 3) + b"-v\x80" + bytes(4))
    return {
        "local": link("/srv/vm s/Debian 12/Debian 12.vmx", "--vm \"a b.vmx\" ünï", "Description with café",
                      "/home/user/work dir", "/usr/share/icons/x.png", ord("T"), 2, -3, 7, local),
        "network": link("\\\\fileserver\\vms\\Müller ü\\a.vmx", key=0x70, mods=13, raw=network),
        "network-share-only": link("\\\\nas\\backup", "x", raw=network[:200]),
        "mapped-drive": link("Z:\\vms\\a.vmx", raw=mapped),
        "drive-path": link("C:\\Program Files\\Tolbrin\\Tolbrin.exe", desc="\0nul inside", raw=ansi),
        "nothing-set": link(raw=link_bytes(0)),
        "truncated": link("/a", raw=local[:100]),
        "bad-link-info-size": link(raw=link_bytes(0x2, struct.pack("<I", 0xFFFFFFF0) + bytes(40))),
        "bad-extra-block": link(raw=link_bytes(0x80, struct.pack("<I", 0x314) + struct.pack("<I", 0xA0000001))),
        "not-a-link": link("x", raw=b"L\0\0\0 not a link"),
        "empty": link(),
    }


# ---- update document -------------------------------------------------------------------------

UPDATE = """<?xml version="1.0" encoding="UTF-8"?>
<update>
  <latest>1.0.103</latest>
  <latest-url>https://downloads.example.org/tolbrin_1.0.103_amd64.deb</latest-url>
  <latest-notes>https://example.org/notes?v=1.0.103&amp;lang=de</latest-notes>
</update>
"""


def update(own, offered, version="", url="", notes="", text=UPDATE, mode=0):
    return bytes([mode]) + field(own) + field(offered) + field(version) + field(url) + field(notes) + b(text)


def update_document():
    return {
        "newer": update("1.0.102", "1.0.103", "1.0.103", "https://x/y.deb", "n"),
        "older-major": update("2.0.0", "1.9.9", mode=1),
        "same": update("1.0.102", " 1.0.102 ", "<&>", "a b", "ü", mode=7),
        "signs": update("+1.-0.7", "1.0.+7", text="<u><LATEST>3</LATEST><Latest-URL>u</Latest-URL></u>"),
        "limits": update("2147483647.0.0", "-2147483648.0.0", text="<u><latest><b>deep</b></latest></u>"),
        "overflow": update("1.0.0", "2147483648.0.0", text="<u>text<latest>1</latest></u>"),
        "two-parts": update("1.2", "1.3", text="<a/><b/>"),
        "four-parts": update("1.2.3.4", "1.2.3", text="plain text"),
        "letters": update("1.0.x", "1.1.y", text="<u><latest>1</latest></u>trailing"),
        "empty-offer": update("1.0.0", "", text=""),
        "entity": update("0.0.0", "0.0.1", text='<!DOCTYPE u [<!ENTITY e "1.2.3">]><u><latest>&e;</latest></u>'),
    }


TARGETS = {
    "ini_reader": ini_reader,
    "vmx_reader": vmx_reader,
    "jobs_reader": jobs_reader,
    "ini_store": ini_store,
    "inventory_text": inventory_text,
    "inventory_xml": inventory_xml,
    "environment_settings": environment_settings,
    "general_settings": general_settings,
    "program_params": program_params,
    "run_once": run_once,
    "db_time": db_time,
    "vmdk_text": vmdk_text,
    "vmdk_sparse": vmdk_sparse,
    "vmsd": vmsd,
    "shell_link": shell_link,
    "update_document": update_document,
}


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
    sources = Path(__file__).resolve().parent.parent / "fuzz"
    missing = sorted(p.name[:-len("_fuzz.cpp")] for p in sources.glob("*_fuzz.cpp")
                     if p.name[:-len("_fuzz.cpp")] not in TARGETS)
    if missing:
        sys.exit("No seeds for the fuzz targets: " + ", ".join(missing))
    for target, seeds in TARGETS.items():
        folder = root / target
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
        all_seeds = dict(seeds())
        for name, text in FOUND.get(target, {}).items():
            all_seeds[name] = base64.b64decode(text)
        for name, data in all_seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(all_seeds)} seeds")


if __name__ == "__main__":
    main()
