/*
 * Starts the shared crash reporter under the build's application identifier, with debug logging
 * and automatic submission, configured before startManager().
 */
#include "crashreports.h"

#include "buildconfig.h"
#include "crashreporter.h"

void initCrashReporter()
{
    using VelHelper::Platform::CrashReporter;
    CrashReporter& reporter = CrashReporter::sharedManager();
    reporter.configureWithIdentifier(QStringLiteral(VEL_CRASH_REPORT_APP_ID));
    reporter.setDebugLogEnabled(true);
    reporter.crashManager().setAutomaticSubmission(true);
    reporter.startManager();
}

void setupCrashReports()
{
    initCrashReporter();
}
