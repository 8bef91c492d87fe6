#pragma once

#include <QApplication>
#include <QFile>
#include <QTranslator>

namespace VelHelper {

// The agent's application object and hub: owns the long-lived objects and
// carries the signal and slot surface between the local API and the core.
class HelperApp : public QApplication
{
    Q_OBJECT

public:
    HelperApp(int& argc, char** argv);
    ~HelperApp() override;

    bool Init();
    void UnInit();

    bool isBundle() const { return bundle; }
    bool installTranslations();

    static QString versionText();

    // Package cache (packagecache.cpp): the signature check of a package file,
    // and the start-up removal of all but the two newest package folders of
    // every application.
    static bool verifySignature(const QFile& file, const QString& signature);
    static void cleanupOldApps();

private:
    QTranslator translator;
    bool bundle = false;
};

} // namespace VelHelper
