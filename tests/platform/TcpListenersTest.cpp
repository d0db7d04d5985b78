#include <QByteArray>

#include <gtest/gtest.h>

#include "platform/TcpListeners.h"

namespace {

// The rows of the system's tables of TCP sockets that count as listening on a port: the listening state,
// that port at any local address (IPv4 or IPv6) or at exactly the addresses asked about, a socket made by
// the user asked about (by anyone when none is).
TEST(TcpListeners, OnlyTheUsersListeningSocketsOnThatPortCount) {
    const QByteArray header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const auto row = [](const QByteArray& local, const QByteArray& remote, const QByteArray& state,
                        const QByteArray& uid, const QByteArray& inode) {
        return "   0: " + local + ' ' + remote + ' ' + state + " 00000000:00000000 00:00000000 00000000  " +
               uid + "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
    };
    const QByteArray any4 = "00000000:0000";
    const QByteArray any6 = "00000000000000000000000000000000:0000";
    const QByteArray table =
        header + row("0100007F:2F02", any4, "0A", "1000", "4001") +   // 127.0.0.1:12034, ours
        row("0100007F:2F02", any4, "0A", "65534", "4002") +           // another user's
        row("0100007F:2F03", any4, "0A", "1000", "4003") +            // the port beside it
        row("0100007F:2F02", "0100007F:D2B4", "01", "1000", "4004") + // a connection from that port
        row("0100007F:D2B5", "0100007F:2F02", "01", "1000", "4005") + // a connection to it
        row("00000000:2F02", any4, "0A", "1000", "4006") +            // 0.0.0.0:12034
        row("0000000000000000FFFF00000100007F:2F02", any6, "0A", "1000", "4007") + // ::ffff:127.0.0.1
        row("00000000000000000000000001000000:2F02", any6, "0A", "1000", "4009") + // [::1]:12034
        row("0200007F:2F02", any4, "0A", "1000", "4010") +                         // 127.0.0.2:12034
        row("0100007F:2F02", any4, "0A", "1000", "0") +                            // no socket behind it
        row("0100007F:2F02", any4, "0A", "x", "4008") +                            // a row cut or garbled
        "   9: 0100007F:2F02 00000000:0000 0A\n";
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, 1000), (QList<quint64>{4001, 4006, 4007, 4009, 4010}));
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, 65534), (QList<quint64>{4002}));
    EXPECT_EQ(qm::listeningSocketInodes(table, 12035, 65534), QList<quint64>{});
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, std::nullopt),
              (QList<quint64>{4001, 4002, 4006, 4007, 4009, 4010}));

    // At exactly the addresses named: neither the wildcard nor the IPv4-mapped form is 127.0.0.1.
    const QHostAddress loopback(QHostAddress::LocalHost);
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, 1000, {loopback}), (QList<quint64>{4001}));
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, std::nullopt, {loopback}),
              (QList<quint64>{4001, 4002}));
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, 1000, {QHostAddress(QHostAddress::LocalHostIPv6)}),
              (QList<quint64>{4009}));
    EXPECT_EQ(qm::listeningSocketInodes(table, 12034, 1000,
                                        {QHostAddress(QHostAddress::AnyIPv4),
                                         QHostAddress(QStringLiteral("::ffff:127.0.0.1")),
                                         QHostAddress(QStringLiteral("127.0.0.2"))}),
              (QList<quint64>{4006, 4007, 4010}));
    EXPECT_EQ(qm::listeningSocketInodes(header, 12034, 1000), QList<quint64>{});
    EXPECT_EQ(qm::listeningSocketInodes("not a table at all", 12034, 1000), QList<quint64>{});
}

} // namespace
