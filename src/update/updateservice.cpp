/*
 * Config is a lazily created singleton that holds the kept update list, which UpdateDialog and
 * UserNotification read. checkForUpdates creates the network manager on first use, builds the feed
 * request with optional usage parameters and sends it. requestReceived parses a 2xx reply and
 * rebuilds the list through keepApplicableUpdates. On any failure it keeps the previous list minus
 * the skipped version. Every reply ends with done(), after Config holds the result.
 */
#include "updateservice.h"

#include "buildconfig.h"
#include "logging.h"
#include "networkaccess.h"
#include "osdetection.h"
#include "replybody.h"
#include "settings.h"
#include "version.h"
#include "xmlparser.h"

#include <QCoreApplication>
#include <QLocale>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QUrlQuery>

#include <algorithm>

namespace VelHelper {

// Created on the first Instance() call and never freed.
Config* Config::m_pInstance = nullptr;

Config* Config::Instance()
{
    if (!m_pInstance)
        m_pInstance = new Config;
    return m_pInstance;
}

QString Config::getLanguage() const
{
    return QLocale::system().name();
}

UpdateService::UpdateService(QObject* parent)
    : QObject(parent)
{
    // Process-wide: from here on feed requests and all downloads go through
    // the system's proxies.
    QNetworkProxyFactory::setUseSystemConfiguration(Config::Instance()->isAutoPrxy());
}

UpdateService::~UpdateService()
{
    delete m_manager;
}

bool UpdateService::checkForUpdates()
{
    Logging(LogInfo) << "Checking for updates";
    if (!m_manager) {
        m_manager = new NetworkAccessManager(this);
        // Connected only when the manager is made, so repeated checks never deliver a reply twice.
        connect(m_manager, &QNetworkAccessManager::finished, this, &UpdateService::requestReceived);
        connect(m_manager, &QNetworkAccessManager::sslErrors, this, &UpdateService::onSslError);
    }

    Settings settings;
    QUrl url = QUrl::fromUserInput(settings.updateUrl());
    // setQuery replaces any query already in the configured URL; with statistics disabled the URL
    // goes out as configured.
    if (!settings.anonStatsDisabled()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("uuid"), settings.uuid());
        query.addQueryItem(QStringLiteral("appName"), QCoreApplication::applicationName());
        query.addQueryItem(QStringLiteral("appVersion"), QCoreApplication::applicationVersion());
        query.addQueryItem(QStringLiteral("lang"), Config::Instance()->getLanguage());
        query.addQueryItem(QStringLiteral("arch"), OSDetection::getArch());
        query.addQueryItem(QStringLiteral("os"), OSDetection::getOS());
        query.addQueryItem(QStringLiteral("osVersion"), OSDetection::getDecoratedOS());
        url.setQuery(query);
    }

    QNetworkRequest request(url);
    request.setRawHeader("charset", "utf-8");
    // Example: a display version "2.3" and build 41 give "2.3.41".
    const QString fullVersion = QStringLiteral(VEL_DISPLAY_VERSION ".") + QString::number(VEL_BUILD_NUMBER);
    // arg with two strings fills the lowest markers in order, so %3 receives getOS().
    request.setRawHeader("User-Agent",
                         QStringLiteral("Velmarion Helper %1 (%3)").arg(fullVersion, Config::Instance()->getOS()).toLatin1());
    // requestReceived looks this body up among the reply's children to read the feed.
    new MemoryBody(m_manager->get(request));
    return true;
}

void UpdateService::requestReceived(QNetworkReply* reply)
{
    // Freed after this slot returns, so the reply and its body stay readable below.
    reply->deleteLater();
    bool parsed = false;
    if (reply->error() != QNetworkReply::NoError) {
        Logging(LogError) << "" << replyErrorText(reply, reply->request().url());
    } else {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Redirects are not followed; like any failure, they keep the previous list.
        if (status >= 300 && status <= 399) {
            Logging(LogError) << "Redirection not supported";
        } else if (status >= 200 && status <= 299) {
            Appcast appcast;
            XmlParser parser(nullptr, &appcast);
            parsed = parser.parse(XmlParser::textFromDownload(reply->findChild<MemoryBody*>()->data()));
            if (parsed) {
                Logging(LogInfo) << "Helper update parsed";
                keepApplicableUpdates(appcast);
            } else {
                Logging(LogError) << "Failed to parse update";
            }
        }
    }
    // The list of the last good check stays, less a version skipped since.
    if (!parsed)
        dropSkippedUpdates();
    // Emitted once per reply on every path, after Config is updated.
    emit done();
}

namespace {

// A copy of the update with only the enclosures that pass `test`.
template <typename Test>
AppcastUpdate withEnclosures(const AppcastUpdate& update, Test test)
{
    AppcastUpdate copy = update;
    copy.clearEnclosures();
    for (const AppcastEnclosure& enclosure : update.enclosures()) {
        if (test(enclosure))
            copy.addEnclosure(enclosure);
    }
    return copy;
}

} // namespace

void UpdateService::keepApplicableUpdates(const Appcast& appcast)
{
    Config* config = Config::Instance();
    // Cleared first: a parsed feed replaces the list even when nothing in it applies.
    config->clear();

    Settings settings;
    const QString running = QCoreApplication::applicationVersion();
    const QString skipped = settings.skippedVersion();
    const bool betaBuilds = settings.betaBuilds();

    QList<AppcastUpdate> kept;
    for (const AppcastUpdate& update : appcast.updates()) {
        const AppcastUpdate copy = withEnclosures(update, [&](const AppcastEnclosure& enclosure) {
            // An enclosure also falls out when its version equals the skipped one: skipping "2.1"
            // drops a 2.1 enclosure that passes every other check.
            return OSDetection::matchesPlatform(enclosure.platform())
                && Version::compare(running, enclosure.getVersion()) == 1
                && Version::compare(running, enclosure.getMinimumVersion()) != 1 && enclosure.getVersion() != skipped;
        });
        // An update stays only if an enclosure is left, and a beta build stays only when beta
        // builds are enabled in Settings.
        if (!copy.enclosures().isEmpty() && (!copy.isBetaBuild() || betaBuilds))
            kept.append(copy);
    }

    // Config receives the updates in the order Version::toAscending gives.
    std::sort(kept.begin(), kept.end(), Version::toAscending);
    for (const AppcastUpdate& update : kept) {
        Logging(LogInfo) << "Added available update:" << update.getTitle();
        config->addUpdate(update);
    }
}

void UpdateService::dropSkippedUpdates()
{
    Config* config = Config::Instance();
    // Copied before clear(), which would otherwise empty the list being read.
    const QList<AppcastUpdate> kept = config->updates();
    const QString skipped = Settings().skippedVersion();
    config->clear();
    for (const AppcastUpdate& update : kept) {
        const AppcastUpdate copy = withEnclosures(
            update, [&](const AppcastEnclosure& enclosure) { return enclosure.getVersion() != skipped; });
        if (!copy.enclosures().isEmpty())
            config->addUpdate(copy);
    }
}

void UpdateService::onSslError(QNetworkReply*, QList<QSslError> errors)
{
    // None is ignored: the request then fails and requestReceived logs it.
    for (const QSslError& error : errors) {
        if (error.error() != QSslError::NoError)
            Logging(LogInfo) << error.errorString();
    }
}

} // namespace VelHelper
