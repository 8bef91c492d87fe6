#include "autostart.h"

#include "platformpaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace Standin {

namespace {

// Escapes of a desktop-entry string value, which the reader undoes first.
QString desktopString(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return text;
}

QString quotedArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

} // namespace

QString autostartPath(const QString& label)
{
    return VelHelper::Platform::xdgDir("XDG_CONFIG_HOME", ".config") + QStringLiteral("/autostart/") + label
        + QStringLiteral(".desktop");
}

QString desktopExec(const QStringList& command)
{
    QStringList quoted;
    // GLib looks for the program under its name as written, before it turns
    // each %% back into %, so a program whose path holds a percent sign is
    // started through env, whose path holds none.
    if (command.value(0).contains(QLatin1Char('%')))
        quoted << quotedArgument(QStringLiteral("/usr/bin/env"));
    for (const QString& argument : command)
        quoted << quotedArgument(argument);
    // A lone percent sign would start a field code.
    return desktopString(quoted.join(QLatin1Char(' '))).replace(QLatin1Char('%'), QLatin1String("%%"));
}

bool writeAutostart(const QString& label, const QStringList& command, QString* error)
{
    const QString path = autostartPath(label);
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + desktopString(label)
        + QStringLiteral("\nExec=") + desktopExec(command) + QStringLiteral("\nNoDisplay=true\n");
    file.write(entry.toUtf8());
    if (!file.commit()) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

} // namespace Standin
