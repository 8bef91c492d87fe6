#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace VelHelper {
class VelProcess;
}

namespace VelTest {

// The identity main() gives the agent, so settings land where the agent's do.
void setAgentIdentity();

QString devKeysDir();
// The PEM the agent's listener is built with: its key and certificate chain.
// Clients of the listener trust the certificates of that chain.
QString listenerIdentity();
QString agentExecutable();
QString bundleDir();
QString readFile(const QString& path);
// Empty when the file cannot be read.
QByteArray readBytes(const QString& path);
// False unless all of `data` was written.
bool writeFile(const QString& path, const QByteArray& data);
// This process's log file as it stands.
QString logText();
// A child program built for the task tests: child_echo, child_sleep, child_stubborn.
QString childProgram(const QString& name);
// Waits up to `timeoutMs` for the task to be over, watching it all the while;
// true when it ended and never showed as running.
bool endsWithoutRunning(const VelHelper::VelProcess& task, int timeoutMs);
// Makes the agent's built-in resources (keys, certificate) readable in tests
// that don't construct the application object.
void initAgentResources();
// A file below tests/fixtures.
QString fixturePath(const QString& relative);
// Runs a program to its end: its exit code, or -1 when it did not finish
// within 20 seconds. Its standard error goes to `errorOutput` when given.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* errorOutput = nullptr,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
// The permission bits of `path` itself (a link is not followed); -1 when
// there is nothing there.
int modeOf(const QString& path);
// Gives `path` to a user other than this one, as another local user's file
// would be; false where the test may not (only root may).
bool chownToOtherUser(const QString& path);
// `command` as run by user nobody (65534): setpriv and its arguments.
QStringList asOtherUser(const QStringList& command);
// Why no program can run as another user here; empty when one can. Found by
// trying once: root of a user namespace that maps only its own id (as an
// ordinary account's test runs) has uid 0 but cannot switch.
QString whyNoOtherUser();
// Folders another local user could change, as rows of a data table with the
// columns "kind" and "reason" (why the agent refuses it): uncreatable,
// writable by others, a link, another user's.
void addUnsafeFolderRows();
// Makes such a folder of `kind` at `path` (a link leads to `linkTarget`).
// Gives the path to use, null when the test may not make it.
QString makeUnsafeFolder(const QString& kind, const QString& path, const QString& linkTarget);

enum class ToolArchive { Made, ToolMissing, Failed };
// Writes the test package of `kind` to `path` with the real tool that makes
// that kind (support/make-archive.py): bin/run, which starts bin/helper,
// data.txt and, from Info-ZIP and "py-zip64", the link cur -> bin. Kinds:
// "zip", "zip-fz" (Zip64), "py-zip64" (Python's zipfile with every size and
// offset in Zip64 fields) and those of addUndecodableArchiveRows().
ToolArchive makeToolArchive(const QString& kind, const QString& path);
// Packages whose data.txt no extraction may take as it stands, as rows of a
// data table with the columns "kind" (of makeToolArchive) and "reason" (the
// cause the extraction logs for it).
void addUndecodableArchiveRows();

} // namespace VelTest
