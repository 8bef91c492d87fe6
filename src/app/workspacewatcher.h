#pragma once

#include <QObject>

struct WorkspaceWatcherImpl;

// Turns the platform's notices that the user's console session became active
// or resigned active into two signals.
class WorkspaceWatcher : public QObject
{
    Q_OBJECT

public:
    WorkspaceWatcher();
    ~WorkspaceWatcher() override;

signals:
    void workspaceActivated();
    void workspaceDeactivated();

private:
    friend struct WorkspaceWatcherImpl;
    Q_DISABLE_COPY(WorkspaceWatcher)
    WorkspaceWatcherImpl* impl;
};
