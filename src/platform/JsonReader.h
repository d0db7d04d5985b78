#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/HugePages.h"
#include "platform/Json.h"

// The reader for large store files: the text is read on demand (simdjson), each value once, and
// converted straight into the caller's records, with no document of Qt values in between. It speaks
// the typed-reader vocabulary of platform/Json.h (requireString, optionalInteger, decodeArray, …) with
// the same rules and the same JsonError reasons and paths, so one record decoder, written as a template
// over the object type, reads both a QJsonObject and a Reader's Object.
//
// A Reader keeps the bytes and its index while its values are read; values are read in document order
// (an object's keys may be asked in any order, fastest in the order they are written).
namespace qm::json {

class Object;
class Array;

// Room a buffer needs after its last byte to be read in place (else the Reader copies it).
inline constexpr qsizetype kReadPadding = 64;

// One value of a document being read. Reading it consumes it.
class Value {
  public:
    bool isNull();
    QString string();
    qint64 integer(); // 12 and 12.0, never 12.5
    double number();
    bool boolean();
    Object object();
    Array array();

  private:
    friend struct ReaderAccess;
    alignas(8) std::byte impl_[32];
};

class Object {
  public:
    // The value under `key`, nullopt when the key is not there. Keys are compared as written.
    std::optional<Value> find(QLatin1StringView key);
    // Every member in document order; `key` is unescaped.
    void forEach(const std::function<void(const QString& key, Value& value)>& visit);

  private:
    friend struct ReaderAccess;
    alignas(8) std::byte impl_[32];
};

class Array {
  public:
    // The number of elements, before they are read (a scan of the array's structure).
    qsizetype count();
    void forEach(const std::function<void(Value& value)>& visit);

  private:
    friend struct ReaderAccess;
    alignas(8) std::byte impl_[32];
};

class Reader {
  public:
    // Reads `bytes` in place when they carry kReadPadding spare bytes of capacity, else a padded copy.
    // `bytes` must outlive the reader.
    explicit Reader(const QByteArray& bytes);
    // A text read piece by piece (select()), each piece a JSON value of its own: a large file of many
    // members is read with the memory of its largest member rather than of the whole file.
    struct Pieces {};
    Reader(const QByteArray& bytes, Pieces);
    // The next top value is bytes[from, from + length).
    void select(qsizetype from, qsizetype length);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The top value; anything else there fails ("expected an object at the top"). Call once.
    Object object();
    Array array();
    QString string();
    // After the top value was read whole: fails when anything but white space follows it.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> d_;
};

// Throws JsonError (malformed) unless data[0, size) is one well-formed JSON value, white space around it
// allowed. Every text a Reader reads passes this check first.
void checkStructure(const char* data, size_t size);

// The typed readers of platform/Json.h for a Reader's values (same reasons, paths and rules).
inline std::optional<Value> find(Object& object, QLatin1StringView key) {
    return object.find(key);
}
inline bool isNull(Value& value) {
    return value.isNull();
}
template <typename Visit> void forEachMember(Object& object, Visit visit) {
    object.forEach(visit);
}
Object toObject(Value& value, const QString& path = {});
Array toArray(Value& value, const QString& path = {});
QString toString(Value& value, const QString& path = {});
qint64 toInteger(Value& value, const QString& path = {});
double toDouble(Value& value, const QString& path = {});
bool toBool(Value& value, const QString& path = {});

QString requireString(Object& object, QLatin1StringView key);
qint64 requireInteger(Object& object, QLatin1StringView key);
double requireDouble(Object& object, QLatin1StringView key);
bool requireBool(Object& object, QLatin1StringView key);
Object requireObject(Object& object, QLatin1StringView key);
Array requireArray(Object& object, QLatin1StringView key);

std::optional<QString> optionalString(Object& object, QLatin1StringView key);
// optionalString with the text left as UTF-8 in the reader's buffer (valid until the next value is read),
// for a caller that only checks the value and keeps the file's bytes.
std::optional<std::string_view> optionalUtf8(Object& object, QLatin1StringView key);
std::optional<qint64> optionalInteger(Object& object, QLatin1StringView key);
std::optional<double> optionalDouble(Object& object, QLatin1StringView key);
std::optional<bool> optionalBool(Object& object, QLatin1StringView key);
std::optional<Object> optionalObject(Object& object, QLatin1StringView key);
std::optional<Array> optionalArray(Object& object, QLatin1StringView key);

// Every element through `decode(Value&)`; the first bad element fails the whole array, naming its index.
template <typename Decode> auto decodeArray(Array& array, Decode decode) {
    using T = std::decay_t<std::invoke_result_t<Decode, Value&>>;
    QList<T> out;
    out.reserve(array.count());
    adviseHugePages(out.constData(), size_t(out.capacity()) * sizeof(T)); // a large list is filled whole
    qsizetype i = 0;
    array.forEach([&](Value& value) {
        try {
            out.append(decode(value));
        } catch (const JsonError& error) {
            throw error.within(QStringLiteral("[%1]").arg(i));
        }
        ++i;
    });
    return out;
}

// The same for an array of objects: `decode(Object&)`.
template <typename Decode> auto decodeObjects(Array& array, Decode decode) {
    return decodeArray(array, [&](Value& value) {
        Object object = value.object();
        return decode(object);
    });
}

} // namespace qm::json
