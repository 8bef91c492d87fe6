// The control panel's settings route: the settings answer and the save.
#include "api.h"

#include "apianswers.h"
#include "logging.h"
#include "settings.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <iterator>
#include <utility>

namespace VelHelper {

using namespace ApiAnswers;

namespace {

// An absent variable counts as an empty text.
QString configVariable(const mg_connection* conn, const char* name)
{
    QString value;
    requestVariable(conn, name, &value);
    return value;
}

} // namespace

// The settings object goes out as indented JSON, but the labels are joined by hand into a
// "strings" object, in the order of the table.
void ApiWorker::handlerApiV1ConfigOutput(mg_connection* conn, const QString& origin)
{
    const Settings settings;
    const QJsonObject config{
        {QStringLiteral("includeBetaBuilds"), settings.betaBuildsToUser()},
        {QStringLiteral("logLevel"), settings.logLevelToUser()},
        {QStringLiteral("logLocation"), LoggerControllerDef::getFilePath()},
        {QStringLiteral("updateInterval"), settings.updateIntervalToUser()},
        {QStringLiteral("updateUrlOverride"), settings.updateUrlToUser()},
    };
    // The keys are fixed ASCII that is written unescaped; only the translated texts pass through
    // jsonEscaped.
    const std::pair<const char*, QString> labels[] = {
        {"velmarionHelperControlPanel", tr("Velmarion Helper Control Panel", "webpage")},
        {"sectionVersion", tr("Version", "webpage")},
        {"version", tr("Version", "webpage")},
        {"sectionUpdates", tr("Updates", "webpage")},
        {"includeBetaBuilds", tr("Include Beta Builds", "webpage")},
        {"updateUrlOverride", tr("Update URL Override", "webpage")},
        {"updateInterval", tr("Update Interval", "webpage")},
        {"saveSettings", tr("Save Settings", "webpage")},
        {"saveSuccess", tr("Helper settings updated.", "webpage")},
        {"saveError", tr("Error updating Helper settings!", "webpage")},
        {"sectionLogger", tr("Logger", "webpage")},
        {"logLocation", tr("Log Location", "webpage")},
        {"logLevel", tr("Log Level", "webpage")},
    };

    QByteArray answer = "{\"config\": " + QJsonDocument(config).toJson(QJsonDocument::Indented) + ",\n\"strings\": {\n";
    for (const auto& label : labels) {
        answer += '"' + QByteArray(label.first) + "\": \"" + jsonEscaped(label.second) + '"';
        // The last label is found by its address and gets no comma, because JSON allows no
        // trailing comma.
        answer += &label == std::prev(std::end(labels)) ? "\n" : ",\n";
    }
    answer += "}}";

    sendJsonHeaders(conn, origin, true);
    mg_send_data(conn, answer.constData(), answer.size());
}

void ApiWorker::handlerApiV1ConfigUpdate(mg_connection* conn, const QString& origin)
{
    {
        Settings settings;
        // Only "true", in any letter case, turns beta builds on; any other value, or none, turns
        // them off.
        settings.setBetaBuildsFromUser(configVariable(conn, "includeBetaBuilds").toLower() == QLatin1String("true"));
        settings.setUpdateUrlFromUser(configVariable(conn, "updateUrlOverride"));
        settings.setUpdateIntervalFromUser(configVariable(conn, "updateInterval"));
        settings.setLogLevelFromUser(configVariable(conn, "logLevel"));
        // With no log sink, the new level is only stored in the settings.
        if (LoggerControllerDef* sink = logSink())
            sink->setVerbosityLevel(settings.logLevel());
    }
    emit settingsSaved();
    // The answer to a save is the full settings page, read again after the save, so the panel
    // shows what was stored.
    handlerApiV1ConfigOutput(conn, origin);
}

} // namespace VelHelper
