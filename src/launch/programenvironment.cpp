/*
 * Records the start value of each variable the agent changes for itself, so task programs start
 * with the original environment.
 */
#include "programenvironment.h"

#include <QHash>

#include <optional>

namespace VelHelper {

namespace {

// Main thread only.
QHash<QString, std::optional<QString>>& startValues()
{
    static QHash<QString, std::optional<QString>> values;
    return values;
}

} // namespace

void setAgentOnlyVariable(const char* name, const QByteArray& value)
{
    const QString key = QString::fromLatin1(name);
    // Only the first change is recorded, so setting a name twice still restores its start value.
    if (!startValues().contains(key)) {
        startValues().insert(key, qEnvironmentVariableIsSet(name) ? std::optional<QString>(qEnvironmentVariable(name))
                                                                   : std::nullopt);
    }
    qputenv(name, value);
}

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = startValues().cbegin(); it != startValues().cend(); ++it) {
        // An empty optional means the variable was unset at start, so it is removed.
        if (it.value())
            environment.insert(it.key(), *it.value());
        else
            environment.remove(it.key());
    }
    return environment;
}

} // namespace VelHelper
