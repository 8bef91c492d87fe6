#pragma once

#include <QApplication>
#include <QTranslator>

#include "workspacewatcher.h"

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

private:
    QTranslator translator;
    bool bundle = false;
    WorkspaceWatcher workspaceWatcher;
};

} // namespace VelHelper
