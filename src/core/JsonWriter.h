#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QStringView>

#include <optional>

namespace qm::json {

// The project's JSON encoder: compact text appended to one buffer, with no document of Qt values in
// between. Its output reads back with either reader and matches what QJsonDocument writes (the same
// escapes, whole numbers up to 2^53 without a fraction, the shortest form of any other number), but for
// a lone UTF-16 surrogate, which QJsonDocument writes as an escape that no reader accepts and this
// writer writes as U+FFFD.
//
//   json::Writer w;
//   w.beginObject();
//   w.key("name"_L1);
//   w.string(title.name);
//   w.endObject();
//   QByteArray bytes = w.take();
class Writer {
  public:
    explicit Writer(qsizetype reserve = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(QLatin1StringView name);
    void key(QStringView name);

    void string(QStringView text);
    void integer(qint64 value);
    // Throws JsonEncodeError for a number that is not finite: JSON has no form for it.
    void number(double value);
    void boolean(bool value);
    void null();
    // A value that is JSON text already (kept from a file this writer or a reader checked), as it is.
    void raw(QByteArrayView json);

    // A key and its value; the optional forms write nothing when there is no value.
    template <typename T> void field(QLatin1StringView name, const T& value) {
        key(name);
        write(value);
    }
    template <typename T> void field(QLatin1StringView name, const std::optional<T>& value) {
        if (!value) return;
        key(name);
        write(*value);
    }

    QByteArray take();

  private:
    void write(QStringView text) { string(text); }
    void write(const QString& text) { string(text); }
    void write(qint64 value) { integer(value); }
    void write(int value) { integer(value); }
    void write(bool value) { boolean(value); }
    void write(double value) { number(value); }
    void separate();

    QByteArray out_;
    bool needComma_ = false;
};

} // namespace qm::json
