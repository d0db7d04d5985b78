/*
 * Finds which process listens on a TCP port by joining two views of /proc through socket inodes.
 * The table parser picks the inodes of matching rows, its port-only overload feeds it the IPv4 and
 * IPv6 tables, and holdsSocket looks for those inodes among one process's descriptors;
 * runningProcessIds supplies the processes to try. Nothing is kept between calls, so each answer
 * is a snapshot, and a socket or process may be gone by the next step.
 */
#include "platform/TcpListeners.h"

#include <QFile>
#include <QtEndian>

#include <cstring>
#include <limits>

#include <dirent.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr QByteArrayView kListenState = "0A";

// The entries of a folder named by a plain number (the processes in /proc, the descriptors of one), each
// handed to `each` until it returns false.
template <typename Each> void numberedEntries(const QByteArray& folder, Each each) {
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        bool ok = false;
        const qint64 number = QByteArray(entry->d_name).toLongLong(&ok);
        // Names that are not numbers ("." and "..", "self") fail to parse and are passed over. The
        // upper bound lets runningProcessIds narrow the number to pid_t without loss.
        if (ok && number >= 0 && number <= std::numeric_limits<pid_t>::max() &&
            !each(number, QByteArrayView(entry->d_name)))
            break;
    }
    ::closedir(dir);
}

// The address of a table's local address field: eight hexadecimal digits (IPv4) or 32 (IPv6), every eight
// of them one 32-bit word of the address as the machine holds it in memory.
std::optional<QHostAddress> tableAddress(const QByteArray& hex) {
    // The size check also keeps the copies below within the 16 bytes.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    quint8 bytes[16];
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok) return std::nullopt;
        // Copying the word back in host order restores the address's network byte order: on a
        // little-endian machine "0100007F" parses to 0x0100007F, is stored as 7F 00 00 01, and
        // reads as 127.0.0.1.
        std::memcpy(bytes + word * 4, &value, sizeof value);
    }
    if (hex.size() == 8) return QHostAddress(qFromBigEndian<quint32>(bytes));
    return QHostAddress(bytes);
}

} // namespace

QList<quint64> listeningSocketInodes(const QByteArray& table, quint16 port, std::optional<uid_t> owner,
                                     const QList<QHostAddress>& at) {
    QList<quint64> inodes;
    const QList<QByteArray> rows = table.split('\n');
    // Row 0 is the column heading. The empty row after the last newline yields a single field and
    // falls to the size check.
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const QList<QByteArray> fields = rows[i].simplified().split(' ');
        // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode, …
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        const QByteArray& local = fields[1];
        bool portOk = false, uidOk = false, inodeOk = false;
        // The port follows the colon in hexadecimal: "0100007F:1F90" is port 8080.
        const qsizetype colon = local.lastIndexOf(':');
        const uint localPort = local.mid(colon + 1).toUInt(&portOk, 16);
        const uint uid = fields[7].toUInt(&uidOk);
        const quint64 inode = fields[9].toULongLong(&inodeOk);
        if (!portOk || !uidOk || !inodeOk || inode == 0 || localPort != port ||
            (owner && uid_t(uid) != *owner))
            continue;
        // With a filter given, a row whose address cannot be parsed is dropped; without one the
        // address is not looked at.
        if (!at.isEmpty()) {
            const std::optional<QHostAddress> address = tableAddress(local.left(colon));
            if (!address || !at.contains(*address)) continue;
        }
        inodes.append(inode);
    }
    return inodes;
}

QList<quint64> listeningSocketInodes(quint16 port, bool anyOwner, const QList<QHostAddress>& at) {
    QList<quint64> inodes;
    // A table that cannot be opened adds nothing, so the other one still counts.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile table(QString::fromLatin1(path));
        if (table.open(QIODevice::ReadOnly))
            inodes += listeningSocketInodes(table.readAll(), port,
                                            anyOwner ? std::nullopt : std::optional<uid_t>(::geteuid()), at);
    }
    return inodes;
}

bool holdsSocket(pid_t pid, const QList<quint64>& inodes) {
    if (inodes.isEmpty()) return false;
    QList<QByteArray> names;
    for (const quint64 inode : inodes)
        names.append("socket:[" + QByteArray::number(inode) + ']');
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    bool held = false;
    numberedEntries(folder, [&](qint64, QByteArrayView name) {
        char target[64];
        const QByteArray link = folder + '/' + name.toByteArray();
        // readlink adds no terminator and cuts long targets silently, so a full buffer counts as
        // no match. A socket name needs at most 29 characters. A descriptor closed since the
        // listing gives -1 and is passed over too.
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        // Overwritten for each descriptor, so the walk has to stop at the first match or a later
        // one would reset it.
        held = n > 0 && n < qsizetype(sizeof target) && names.contains(QByteArray(target, n));
        return !held;
    });
    return held;
}

QList<pid_t> runningProcessIds() {
    QList<pid_t> pids;
    numberedEntries("/proc", [&](qint64 number, QByteArrayView) {
        pids.append(pid_t(number));
        return true;
    });
    return pids;
}

} // namespace qm
