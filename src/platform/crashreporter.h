#pragma once

#include <QString>

namespace VelHelper {
namespace Platform {

// A small local crash-report client: once started, a fatal signal writes a
// report (signal, identifier, back trace) into its reports folder before the
// process dies. There is no service to send reports to on this platform, so
// submission only marks reports as ready to go.
class CrashReporter
{
public:
    class CrashManager
    {
    public:
        void setAutomaticSubmission(bool on) { automatic = on; }
        bool automaticSubmission() const { return automatic; }

    private:
        bool automatic = false;
    };

    static CrashReporter& sharedManager();

    void configureWithIdentifier(const QString& appIdentifier);
    void setDebugLogEnabled(bool on) { debugLog = on; }
    CrashManager& crashManager() { return manager; }
    void startManager();

    static QString reportsDir();

private:
    CrashReporter() = default;

    QString identifier;
    bool debugLog = false;
    bool started = false;
    CrashManager manager;
};

} // namespace Platform
} // namespace VelHelper
