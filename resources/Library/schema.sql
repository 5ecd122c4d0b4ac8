-- The template of "tolbrin.db". The build turns this file into Library/tolbrin.db beside the
-- programs; the desktop application copies it into the data folder when the file is missing.
-- No program creates or alters these tables. Times are kept as text exactly as written,
-- flags are the texts 'Y' and 'N', enumerations their ordinal numbers.

CREATE TABLE "System" (
  "DatabaseVersion"      INTEGER NOT NULL DEFAULT 1,
  "DefaultUserID"        TEXT    NOT NULL DEFAULT '',
  "DefaultGroup"         TEXT    NOT NULL DEFAULT '',
  "FullName"             TEXT    NOT NULL DEFAULT '',
  "Width"                INTEGER NOT NULL DEFAULT 0,
  "Height"               INTEGER NOT NULL DEFAULT 0,
  "currentJobActive"     TEXT    NOT NULL DEFAULT 'N',
  "currentJobArchiveID"  INTEGER NOT NULL DEFAULT 0,
  "currentJobVmx"        TEXT    NOT NULL DEFAULT '',
  "currentJobStartTime"  TEXT    NOT NULL DEFAULT '',
  "currentJobType"       INTEGER NOT NULL DEFAULT 0,
  "currentJobProgress"   INTEGER NOT NULL DEFAULT 0,
  "currentJobCancelled"  TEXT    NOT NULL DEFAULT 'N',
  "lastJobOK"            TEXT    NOT NULL DEFAULT 'N',
  "lastJobTime"          TEXT    NOT NULL DEFAULT '',
  "lastJobName"          TEXT    NOT NULL DEFAULT '',
  "ScheduleLastID"       INTEGER NOT NULL DEFAULT 0,
  "JobLastID"            INTEGER NOT NULL DEFAULT 0,
  "defaultTarget"        TEXT    NOT NULL DEFAULT '',
  "senderName"           TEXT    NOT NULL DEFAULT '',
  "senderAddress"        TEXT    NOT NULL DEFAULT '',
  "recipientName"        TEXT    NOT NULL DEFAULT '',
  "recipientAddress"     TEXT    NOT NULL DEFAULT '',
  "smtpServer"           TEXT    NOT NULL DEFAULT '',
  "smtpServerPort"       INTEGER NOT NULL DEFAULT 0,
  "smtpServerEncryption" INTEGER NOT NULL DEFAULT 0,
  "smtpLoginID"          TEXT    NOT NULL DEFAULT '',
  "smtpPassword"         TEXT    NOT NULL DEFAULT '',
  "emailOnSuccess"       TEXT    NOT NULL DEFAULT 'N',
  "emailSuccess"         TEXT    NOT NULL DEFAULT '',
  "emailOnFail"          TEXT    NOT NULL DEFAULT 'N',
  "emailFail"            TEXT    NOT NULL DEFAULT '',
  "emailOnWarning"       TEXT    NOT NULL DEFAULT 'N',
  "emailWarning"         TEXT    NOT NULL DEFAULT ''
);

-- Exactly one row.
INSERT INTO "System" ("DatabaseVersion", "JobLastID") VALUES (1, 0);

-- "VMID" counts 1, 2, 3, ... as rows are appended; rows are never deleted.
CREATE TABLE "VirtualMachines" (
  "VMID"      INTEGER PRIMARY KEY AUTOINCREMENT,
  "UUID.Bios" TEXT NOT NULL DEFAULT '',
  "Vmx"       TEXT NOT NULL DEFAULT '',
  "Name"      TEXT NOT NULL DEFAULT '',
  "IsShared"  TEXT NOT NULL DEFAULT 'N',
  "Comment"   TEXT NOT NULL DEFAULT '',
  "Deleted"   TEXT NOT NULL DEFAULT 'N'
);
CREATE INDEX "VirtualMachines_Vmx" ON "VirtualMachines" ("Vmx");

CREATE TABLE "Jobs" (
  "ID"              INTEGER NOT NULL,
  "ScheduleID"      INTEGER NOT NULL,
  "VMID"            INTEGER NOT NULL DEFAULT 0,
  "Rotation"        INTEGER NOT NULL DEFAULT 0,
  "Scheduled"       TEXT    NOT NULL DEFAULT '',
  "ScheduledRan"    TEXT    NOT NULL DEFAULT 'N',
  "lastRun"         TEXT    NOT NULL DEFAULT '',
  "lastRunFinished" TEXT    NOT NULL DEFAULT '',
  "lastRunStatus"   INTEGER NOT NULL DEFAULT 0,
  "Deleted"         TEXT    NOT NULL DEFAULT 'N'
);
CREATE INDEX "Jobs_Key" ON "Jobs" ("ID", "ScheduleID");

-- AUTOINCREMENT: a deleted queue id is never handed out again.
CREATE TABLE "WorkQueue" (
  "ID"         INTEGER PRIMARY KEY AUTOINCREMENT,
  "DateTime"   TEXT    NOT NULL DEFAULT '',
  "JobType"    INTEGER NOT NULL DEFAULT 0,
  "VMID"       INTEGER NOT NULL DEFAULT 0,
  "JobID"      INTEGER NOT NULL DEFAULT 0,
  "ScheduleID" INTEGER NOT NULL DEFAULT 0,
  "ArchiveID"  INTEGER NOT NULL DEFAULT 0,
  "TargetPath" TEXT    NOT NULL DEFAULT ''
);
-- Due rows are taken earliest first; equal times in the order they were queued.
CREATE INDEX "WorkQueue_Order" ON "WorkQueue" ("DateTime", "ID");

CREATE TABLE "Log" (
  "BackupDateTime" TEXT    NOT NULL DEFAULT '',
  "VMID"           INTEGER NOT NULL DEFAULT 0,
  "Process"        INTEGER NOT NULL DEFAULT 0,
  "Status"         INTEGER NOT NULL DEFAULT 0,
  "Level"          INTEGER NOT NULL DEFAULT 0,
  "Description"    TEXT    NOT NULL DEFAULT ''
);

-- A mailbox of one slot; starts empty.
CREATE TABLE "SharedVM" (
  "Status"   TEXT    NOT NULL DEFAULT '',
  "Vmx"      TEXT    NOT NULL DEFAULT '',
  "Task"     INTEGER NOT NULL DEFAULT 0,
  "stdOut"   TEXT    NOT NULL DEFAULT '',
  "ExitCode" INTEGER NOT NULL DEFAULT 0
);
