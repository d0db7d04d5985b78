/*
 * Hands out the installed wake source, or a silent one when none is installed or it was destroyed.
 */
#include "platform/SystemWake.h"

#include <QPointer>

namespace qm {

namespace {
QPointer<SystemWake> installed;
} // namespace

SystemWake& SystemWake::shared() {
    if (installed) return *installed;
    static SystemWake silent;
    return silent;
}

void SystemWake::setShared(SystemWake* source) {
    installed = source;
}

} // namespace qm
