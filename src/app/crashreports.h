#pragma once

// Hands the process to the crash-report client.
void setupCrashReports();
void initCrashReporter();
