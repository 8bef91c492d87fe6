/*
 * Owns a platform session observer and turns its single switched notice, with its active flag,
 * into the watcher's activated or deactivated signal.
 */
#include "workspacewatcher.h"

#include "sessionobserver.h"

struct WorkspaceWatcherImpl
{
    VelHelper::Platform::SessionObserver* observer = nullptr;
    WorkspaceWatcher* owner = nullptr;
};

WorkspaceWatcher::WorkspaceWatcher()
    : impl(new WorkspaceWatcherImpl)
{
    impl->owner = this;
    impl->observer = new VelHelper::Platform::SessionObserver;
    // Every notice is forwarded; the watcher keeps no state of its own.
    QObject::connect(impl->observer, &VelHelper::Platform::SessionObserver::sessionSwitched, this,
                     [this](bool active) {
                         if (active)
                             emit impl->owner->workspaceActivated();
                         else
                             emit impl->owner->workspaceDeactivated();
                     });
}

WorkspaceWatcher::~WorkspaceWatcher()
{
    // The observer goes first, while impl still points to it; deleting it also ends its connection
    // to this watcher.
    delete impl->observer;
    delete impl;
}
