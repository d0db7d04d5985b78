#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstring>

namespace qm::dmnfs {

// XDR (RFC 4506) encoding of the few types ONC RPC, MOUNT and NFS version 3 need.
class XdrWriter {
  public:
    void u32(quint32 v) {
        char b[4];
        qToBigEndian(v, b);
        data_.append(b, 4);
    }
    void u64(quint64 v) {
        char b[8];
        qToBigEndian(v, b);
        data_.append(b, 8);
    }
    void boolean(bool v) { u32(v ? 1 : 0); }
    // Variable-length opaque data or string: length, bytes, zero padding to four bytes.
    void opaque(const QByteArray& v) {
        u32(quint32(v.size()));
        fixed(v);
    }
    void string(const QString& v) { opaque(v.toUtf8()); }
    // Fixed-length opaque data: bytes and padding, no length.
    void fixed(const QByteArray& v) {
        data_.append(v);
        pad(v.size());
    }
    int size() const { return int(data_.size()); }
    const QByteArray& data() const { return data_; }
    QByteArray take() { return std::move(data_); }
    void reserve(qsizetype n) { data_.reserve(n); }

  private:
    void pad(qsizetype n) {
        static const char zeros[4] = {0, 0, 0, 0};
        if (n % 4) data_.append(zeros, 4 - n % 4);
    }
    QByteArray data_;
};

// Reads XDR from a buffer it does not own. Any read past the end, or a length above its limit, sets
// the failed state and yields zero values, so a caller checks ok() once after decoding the arguments.
class XdrReader {
  public:
    XdrReader(const char* data, qsizetype size) : p_(data), n_(size) {}
    explicit XdrReader(const QByteArray& data) : XdrReader(data.constData(), data.size()) {}

    quint32 u32() {
        if (!need(4)) return 0;
        const quint32 v = qFromBigEndian<quint32>(p_ + pos_);
        pos_ += 4;
        return v;
    }
    quint64 u64() {
        if (!need(8)) return 0;
        const quint64 v = qFromBigEndian<quint64>(p_ + pos_);
        pos_ += 8;
        return v;
    }
    bool boolean() { return u32() != 0; }
    QByteArray opaque(quint32 maxLength) {
        const quint32 len = u32();
        if (!ok_ || len > maxLength) {
            ok_ = false;
            return {};
        }
        return fixed(len);
    }
    QByteArray fixed(quint32 len) {
        const qsizetype padded = (qsizetype(len) + 3) & ~qsizetype(3);
        if (!need(padded)) return {};
        QByteArray v(p_ + pos_, len);
        pos_ += padded;
        return v;
    }
    void skip(qsizetype n) {
        if (need(n)) pos_ += n;
    }
    bool ok() const { return ok_; }
    qsizetype remaining() const { return ok_ ? n_ - pos_ : 0; }
    const char* current() const { return p_ + pos_; }

  private:
    bool need(qsizetype n) {
        if (!ok_ || n < 0 || n_ - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const char* p_;
    qsizetype n_;
    qsizetype pos_ = 0;
    bool ok_ = true;
};

} // namespace qm::dmnfs
