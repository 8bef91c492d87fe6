#pragma once

#include <QString>

// Linux stand-ins for the macOS folders and commands the agent expects.
namespace VelHelper {
namespace Platform {

// Points TMPDIR at a private per-user folder before Qt reads it: the shared
// /tmp would let another local user plant folders or links in the package
// cache. Must run at the very start of main(). False (with a reason) when an
// existing folder is not a directory of ours with mode 0700.
bool setupPrivateTempDir(QString* error);

// Qt warns at every start when the session names no runtime folder (under
// sudo, cron or a supervisor) and then takes one below the temporary folder.
// Names such a folder itself, "runtime" in the private temporary folder, so
// must run after setupPrivateTempDir() and before the Qt application is made.
// True when it set XDG_RUNTIME_DIR.
bool setupRuntimeDir();

// True when `path` is a folder only this user can change: no link, owned by
// this user, without write access for group or others. With `create`, a
// missing folder is made first, mode 0700 (missing parents too). Otherwise
// false, with the reason in `error`.
bool isPrivateFolder(const QString& path, bool create, QString* error);

// Makes `path` a folder for this user alone: made mode 0700 when missing
// (missing parents too), an existing folder of this user narrowed to 0700.
// False, with the reason in `error`, when it cannot be made, is a link or not
// a folder, or is another user's.
bool makePrivateFolder(const QString& path, QString* error);

// The home folder the account database names for this user, whatever the
// environment says; $HOME only when the database has no entry.
QString accountHomeDir();

// An XDG base folder: the variable's value when it is an absolute path,
// otherwise the fallback below the home folder.
QString xdgDir(const char* variable, const char* fallbackBelowHome);

// The user's Library/Logs counterpart, made private (as makePrivateFolder)
// when it can be: it holds the log, its backup and the crash reports.
QString userLogsDir();
// The log file's name in its folder; the installer appends to the agent's file.
QString logFileName();

// A folder named "*.app" holding Contents/MacOS counts as an application bundle.
bool isBundle(const QString& path);

// No dock on Linux, so a window needs no activation policy to show.
void ShowDockIcon();

// Commands the macOS build runs from fixed system paths; here they name the
// project's own stand-ins next to the running program.
QString launchctlProgram();
QString dittoProgram();
QString openProgram();

} // namespace Platform
} // namespace VelHelper
