#include "platform/JsonReader.h"

#include <simdjson.h>

#include <QVarLengthArray>

#include <cmath>
#include <cstring>
#include <new>

namespace qm::json {

namespace od = simdjson::ondemand;

static_assert(kReadPadding >= qsizetype(simdjson::SIMDJSON_PADDING));
// The simdjson handles live inside the small value types, so reading makes no allocation per value.
struct ReaderAccess {
    template <typename T, typename Holder> static T& in(Holder& holder) {
        static_assert(sizeof(T) <= sizeof(holder.impl_) && alignof(T) <= 8);
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        return *std::launder(reinterpret_cast<T*>(holder.impl_));
    }
    template <typename T, typename Holder> static void put(Holder& holder, const T& value) {
        static_assert(sizeof(T) <= sizeof(holder.impl_) && alignof(T) <= 8);
        new (holder.impl_) T(value);
    }
};

namespace {

template <typename T, typename Holder> T& in(Holder& holder) {
    return ReaderAccess::in<T>(holder);
}

template <typename T, typename Holder> void put(Holder& holder, const T& value) {
    ReaderAccess::put(holder, value);
}

[[noreturn]] void malformed(simdjson::error_code error) {
    throw JsonError::malformed(
        QStringLiteral("not valid JSON: %1").arg(QString::fromUtf8(simdjson::error_message(error))));
}

QString typeName(od::value& v) {
    od::json_type type;
    if (v.type().get(type)) return QStringLiteral("nothing");
    switch (type) {
    case od::json_type::null:
        return QStringLiteral("null");
    case od::json_type::boolean:
        return QStringLiteral("a boolean");
    case od::json_type::number:
        return QStringLiteral("a number");
    case od::json_type::string:
        return QStringLiteral("a string");
    case od::json_type::array:
        return QStringLiteral("an array");
    case od::json_type::object:
        return QStringLiteral("an object");
    }
    return QStringLiteral("nothing");
}

// A value of the wrong type fails with the reason the Qt readers give; a value that is not JSON at all
// fails the document.
// `path` is a QString or a key (QLatin1StringView), made a QString only for an error: a value read under
// a key should cost no text of its own.
template <typename Path = QString>
[[noreturn]] void wrongType(od::value& v, simdjson::error_code error, const char* expected,
                            const Path& path = {}) {
    // A number reader asked of a string says "not a number" rather than "wrong type".
    od::json_type type;
    const bool typed = v.type().get(type) == simdjson::SUCCESS;
    const bool wrongKind = error == simdjson::INCORRECT_TYPE || error == simdjson::NUMBER_OUT_OF_RANGE ||
                           (error == simdjson::NUMBER_ERROR && typed && type != od::json_type::number);
    if (!wrongKind) malformed(error);
    throw JsonError(QStringLiteral("expected %1, found %2").arg(QLatin1String(expected), typeName(v)),
                    QString(path));
}

QString fromUtf8(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

} // namespace

// ---- structure check ---------------------------------------------------------------------------------

namespace {

// A linear check of the JSON grammar: balanced containers (to the on-demand
// reader's depth), members as key ":" value, commas between elements, complete strings, escapes,
// numbers and literals. The text's UTF-8 is checked by the reader itself.
class StructureCheck {
  public:
    StructureCheck(const char* data, size_t size) : p_(data), end_(data + size) {}

    void run() {
        value();
        space();
        if (p_ != end_) fail("text after the top value");
    }

  private:
    [[noreturn]] static void fail(const char* why) {
        throw JsonError::malformed(QStringLiteral("not valid JSON: %1").arg(QLatin1String(why)));
    }
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }
    bool take(char c) {
        space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool plain(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != '"' && u != '\\';
    }
    static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // Containers are walked with an explicit stack of their kinds, so a deep text cannot exhaust the
    // call stack (values under keys nobody reads may nest deeper than the reader would follow).
    void value() {
        QVarLengthArray<bool, 256> inObject;
        for (;;) {
            space();
            if (p_ == end_) fail("a value is missing");
            const char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                inObject.append(c == '{');
                if (take(c == '{' ? '}' : ']')) {
                    inObject.removeLast();
                } else {
                    if (c == '{') key();
                    continue; // the first element's value
                }
            } else if (c == '"') {
                string();
            } else if (c == '-' || digit(c)) {
                number();
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                fail("a value is missing");
            }
            // After a value: the next element of the container it stands in, or the container's end.
            for (;;) {
                if (inObject.isEmpty()) return;
                if (take(',')) {
                    if (inObject.last()) key();
                    break;
                }
                if (!take(inObject.last() ? '}' : ']')) fail("a container is not closed");
                inObject.removeLast();
            }
        }
    }
    void key() {
        space();
        if (p_ == end_ || *p_ != '"') fail("a member has no key");
        string();
        if (!take(':')) fail("a member has no value");
    }
    void string() {
        ++p_; // the opening quote
        while (p_ != end_) {
            // Most of a store file is plain text inside strings.
            while (p_ != end_ && plain(*p_))
                ++p_;
            if (p_ == end_) break;
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') return;
            if (c < 0x20) fail("a control character in a string");
            if (c != '\\') continue;
            if (p_ == end_) break;
            const char e = *p_++;
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++p_)
                    if (p_ == end_ || !hex(*p_)) fail("a bad escape in a string");
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                fail("a bad escape in a string");
            }
        }
        fail("a string is not closed");
    }
    void digits() {
        if (p_ == end_ || !digit(*p_)) fail("a malformed number");
        while (p_ != end_ && digit(*p_))
            ++p_;
    }
    void number() {
        if (*p_ == '-') ++p_;
        if (p_ != end_ && *p_ == '0')
            ++p_;
        else
            digits();
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            digits();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            digits();
        }
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    const char* p_;
    const char* end_;
};

} // namespace

void checkStructure(const char* data, size_t size) {
    StructureCheck(data, size).run();
}

// ---- Value -------------------------------------------------------------------------------------------

bool Value::isNull() {
    bool null = false;
    if (auto error = in<od::value>(*this).is_null().get(null)) malformed(error);
    return null;
}

QString Value::string() {
    return toString(*this);
}

qint64 Value::integer() {
    return toInteger(*this);
}

double Value::number() {
    return toDouble(*this);
}

bool Value::boolean() {
    return toBool(*this);
}

Object Value::object() {
    od::value& v = in<od::value>(*this);
    od::object object;
    if (auto error = v.get_object().get(object)) wrongType(v, error, "an object");
    Object out;
    put(out, object);
    return out;
}

Array Value::array() {
    od::value& v = in<od::value>(*this);
    od::array array;
    if (auto error = v.get_array().get(array)) wrongType(v, error, "an array");
    Array out;
    put(out, array);
    return out;
}

namespace {

template <typename Path> std::string_view utf8At(Value& value, const Path& path) {
    od::value& v = in<od::value>(value);
    // A string without escapes is its own text, read where it stands: only strings with a backslash are
    // copied out unescaped. (The text's UTF-8 and its control characters were checked before reading.)
    const std::string_view token = v.raw_json_token(); // the string, its quotes and any space after it
    if (token.size() >= 2 && token.front() == '"' && token.find('\\') == std::string_view::npos) {
        od::raw_json_string raw;
        if (auto error = v.get_raw_json_string().get(raw)) wrongType(v, error, "a string", path);
        return token.substr(1, token.find('"', 1) - 1);
    }
    std::string_view s;
    if (auto error = v.get_string().get(s)) wrongType(v, error, "a string", path);
    return s;
}

template <typename Path> QString stringAt(Value& value, const Path& path) {
    return fromUtf8(utf8At(value, path));
}

template <typename Path> qint64 integerAt(Value& value, const Path& path) {
    od::value& v = in<od::value>(value);
    od::number n;
    if (auto error = v.get_number().get(n)) wrongType(v, error, "an integer", path);
    if (n.is_int64()) return n.get_int64();
    // 12.0 reads as 12, like QJsonValue::toInteger; a fraction or a value beyond 64 bits does not.
    const double d = n.as_double();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return qint64(d);
    throw JsonError(QStringLiteral("expected an integer, found %1").arg(d), QString(path));
}

template <typename Path> double doubleAt(Value& value, const Path& path) {
    od::value& v = in<od::value>(value);
    double d = 0;
    if (auto error = v.get_double().get(d)) wrongType(v, error, "a number", path);
    return d;
}

template <typename Path> bool boolAt(Value& value, const Path& path) {
    od::value& v = in<od::value>(value);
    bool b = false;
    if (auto error = v.get_bool().get(b)) wrongType(v, error, "a boolean", path);
    return b;
}

} // namespace

QString toString(Value& value, const QString& path) {
    return stringAt(value, path);
}

qint64 toInteger(Value& value, const QString& path) {
    return integerAt(value, path);
}

double toDouble(Value& value, const QString& path) {
    return doubleAt(value, path);
}

bool toBool(Value& value, const QString& path) {
    return boolAt(value, path);
}

// ---- Object and Array --------------------------------------------------------------------------------

std::optional<Value> Object::find(QLatin1StringView key) {
    od::value v;
    const auto error =
        in<od::object>(*this).find_field_unordered(std::string_view(key.data(), size_t(key.size()))).get(v);
    if (error == simdjson::NO_SUCH_FIELD) return std::nullopt;
    if (error) malformed(error);
    Value out;
    put(out, v);
    return out;
}

void Object::forEach(const std::function<void(const QString& key, Value& value)>& visit) {
    for (auto member : in<od::object>(*this)) {
        od::field field;
        if (auto error = std::move(member).get(field)) malformed(error);
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) malformed(error);
        const QString name = fromUtf8(key);
        Value value;
        put(value, field.value());
        visit(name, value);
    }
}

qsizetype Array::count() {
    size_t n = 0;
    if (auto error = in<od::array>(*this).count_elements().get(n)) malformed(error);
    return qsizetype(n);
}

void Array::forEach(const std::function<void(Value& value)>& visit) {
    for (auto element : in<od::array>(*this)) {
        od::value v;
        if (auto error = std::move(element).get(v)) malformed(error);
        Value value;
        put(value, v);
        visit(value);
    }
}

// ---- Reader ------------------------------------------------------------------------------------------

struct Reader::State {
    simdjson::padded_string copy;   // only when the caller's bytes lack the padding
    simdjson::padded_string mended; // a piece holding half a surrogate pair, mended
    const char* data = nullptr;
    size_t size = 0, capacity = 0;
    od::parser parser;
    od::document document;

    void iterate(size_t from, size_t length) {
        if (from > size || length > size - from) throw JsonError(QStringLiteral("a piece outside the text"));
        simdjson::padded_string_view view(data + from, length, capacity - from);
        // Older builds wrote half of a surrogate pair as QJsonDocument does, which simdjson refuses: such a
        // text reads as U+FFFD, as it is written now, rather than failing the whole file.
        if (holdsLoneSurrogate(QByteArrayView(data + from, qsizetype(length)))) {
            mended = simdjson::padded_string(data + from, length);
            mendLoneSurrogates(mended.data(), qsizetype(length));
            view = simdjson::padded_string_view(mended.data(), length, length + simdjson::SIMDJSON_PADDING);
        }
        // The on-demand reader checks a document's structure only as far as it reads, and a damaged file
        // (a bracket left open, a member without its value) can lead it into states it assumes never
        // happen. So every piece is checked whole first: only well-formed JSON is ever read on demand.
        checkStructure(view.data(), length);
        if (auto error = parser.iterate(view).get(document)) malformed(error);
    }
};

Reader::Reader(const QByteArray& bytes, Pieces) : d_(std::make_unique<State>()) {
    d_->data = bytes.constData();
    d_->size = d_->capacity = size_t(bytes.size());
    if (bytes.capacity() - bytes.size() >= kReadPadding) {
        d_->capacity = size_t(bytes.capacity());
    } else {
        d_->copy = simdjson::padded_string(d_->data, d_->size);
        d_->data = d_->copy.data();
        d_->capacity = d_->size + simdjson::SIMDJSON_PADDING;
    }
}

Reader::Reader(const QByteArray& bytes) : Reader(bytes, Pieces{}) {
    d_->iterate(0, d_->size);
}

void Reader::select(qsizetype from, qsizetype length) {
    d_->iterate(size_t(from), size_t(length));
}

QString Reader::string() {
    std::string_view s;
    if (auto error = d_->document.get_string().get(s)) {
        if (error != simdjson::INCORRECT_TYPE) malformed(error);
        throw JsonError(QStringLiteral("expected a string at the top"));
    }
    return fromUtf8(s);
}

Reader::~Reader() = default;

Object Reader::object() {
    od::object object;
    if (auto error = d_->document.get_object().get(object)) {
        if (error != simdjson::INCORRECT_TYPE) malformed(error);
        throw JsonError(QStringLiteral("expected an object at the top"));
    }
    Object out;
    put(out, object);
    return out;
}

Array Reader::array() {
    od::array array;
    if (auto error = d_->document.get_array().get(array)) {
        if (error != simdjson::INCORRECT_TYPE) malformed(error);
        throw JsonError(QStringLiteral("expected an array at the top"));
    }
    Array out;
    put(out, array);
    return out;
}

void Reader::finish() {
    // Inside the text there is a current location; past its end there is none.
    const char* location = nullptr;
    if (d_->document.current_location().get(location) == simdjson::SUCCESS)
        throw JsonError::malformed(QStringLiteral("not valid JSON: text after the top value"));
}

// ---- typed readers -------------------------------------------------------------------------------------

namespace {

Value required(Object& object, QLatin1StringView key) {
    std::optional<Value> value = object.find(key);
    if (!value) throw JsonError(QStringLiteral("missing"), QString(key));
    if (value->isNull()) throw JsonError(QStringLiteral("is null"), QString(key));
    return *value;
}

template <typename Convert>
auto optional(Object& object, QLatin1StringView key, Convert convert)
    -> std::optional<decltype(convert(std::declval<Value&>(), key))> {
    std::optional<Value> value = object.find(key);
    if (!value || value->isNull()) return std::nullopt;
    return convert(*value, key);
}

// Objects and arrays report their type faults under the key (or path).
template <typename Path> Object objectAt(Value& value, const Path& path) {
    try {
        return value.object();
    } catch (const JsonError& error) {
        if (error.isMalformed()) throw;
        throw JsonError(error.reason(), QString(path));
    }
}

template <typename Path> Array arrayAt(Value& value, const Path& path) {
    try {
        return value.array();
    } catch (const JsonError& error) {
        if (error.isMalformed()) throw;
        throw JsonError(error.reason(), QString(path));
    }
}

} // namespace

Object toObject(Value& value, const QString& path) {
    return objectAt(value, path);
}

Array toArray(Value& value, const QString& path) {
    return arrayAt(value, path);
}

QString requireString(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return stringAt(v, key);
}
qint64 requireInteger(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return integerAt(v, key);
}
double requireDouble(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return doubleAt(v, key);
}
bool requireBool(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return boolAt(v, key);
}
Object requireObject(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return objectAt(v, key);
}
Array requireArray(Object& o, QLatin1StringView key) {
    Value v = required(o, key);
    return arrayAt(v, key);
}

std::optional<QString> optionalString(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return stringAt(v, k); });
}
std::optional<std::string_view> optionalUtf8(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return utf8At(v, k); });
}
std::optional<qint64> optionalInteger(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return integerAt(v, k); });
}
std::optional<double> optionalDouble(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return doubleAt(v, k); });
}
std::optional<bool> optionalBool(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return boolAt(v, k); });
}
std::optional<Object> optionalObject(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return objectAt(v, k); });
}
std::optional<Array> optionalArray(Object& o, QLatin1StringView key) {
    return optional(o, key, [](Value& v, QLatin1StringView k) { return arrayAt(v, k); });
}

} // namespace qm::json
