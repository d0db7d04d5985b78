#pragma once

#include <QtGlobal>

namespace qm {

// A linear timing fit from subtitle time to film time: film ms = scale × cue ms + offsetMs.
struct LagFit {
    double scale = 1.0;
    qint64 offsetMs = 0;
    qint64 residMs = 0;       // worst absolute residual, ms
    qint64 pts = 0;           // points the fit accepts
    bool provisional = false; // a fit through only two points

    friend bool operator==(const LagFit&, const LagFit&) = default;
};

} // namespace qm
