#pragma once

#include <QAtomicInt>
#include <QScopedPointer>
#include <QThread>

// Process-wide instance created on first use from any thread.
// flag: 0 no instance, 1 being created, 2 ready, 3 shut down at exit.
template <typename T>
class Singleton
{
public:
    // Null once the process has begun tearing down its statics.
    static T* instance()
    {
        int state = flag.loadAcquire();
        if (state == 2)
            return tptr.data();
        if (state == 0 && flag.testAndSetOrdered(0, 1)) {
            init();
            flag.storeRelease(2);
            return tptr.data();
        }
        while (!flag.testAndSetOrdered(2, 2)) {
            if (flag.loadAcquire() == 3)
                return nullptr;
            QThread::yieldCurrentThread();
        }
        return tptr.data();
    }

    static void init() { tptr.reset(new T); }

private:
    // At exit the instance is shut down but its memory kept, so a statement
    // from a thread that is still running meets a closed instance instead of
    // freed memory.
    struct ShutDown
    {
        static void cleanup(T* p)
        {
            if (!p)
                return;
            flag.storeRelease(3);
            p->shutdown();
        }
    };

    static QBasicAtomicInt flag;
    static QScopedPointer<T, ShutDown> tptr;
};

template <typename T>
QBasicAtomicInt Singleton<T>::flag = Q_BASIC_ATOMIC_INITIALIZER(0);
template <typename T>
QScopedPointer<T, typename Singleton<T>::ShutDown> Singleton<T>::tptr;
