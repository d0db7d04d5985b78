#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

#include "core/CatalogCollection.h"
#include "core/CatalogMeta.h"
#include "core/JsonEncode.h"
#include "core/JsonWriter.h"
#include "core/LibraryTitle.h"
#include "platform/Json.h"
#include "platform/JsonReader.h"
#include "support/JsonMutations.h"
#include "support/Printers.h"
#include "support/TestData.h"

namespace qm {
namespace {

using namespace Qt::Literals::StringLiterals;

// Text with every kind of character at each place of a four-unit word: the writer copies plain ASCII
// four units at a time.
QStringList trickyTexts() {
    QStringList texts{QString(), u"plain"_s, u"a/b"_s, u"\u00e9\u2028\U0001F3AC"_s, QString(QChar(0x7F))};
    for (const char16_t special : {u'"', u'\\', u'\n', u'\t', u'\x01', u'\x1f', u'\u00ff', u'\u20ac'})
        for (int at = 0; at < 9; ++at) {
            QString t = u"abcdefgh"_s;
            t.insert(at, QChar(special));
            texts << t;
        }
    return texts;
}

// The stores' files keep the form QJsonDocument gave them: the same escapes and number forms.
TEST(JsonWriter, WritesWhatQtWrites) {
    QJsonArray expected;
    json::Writer w;
    w.beginArray();
    for (const QString& text : trickyTexts()) {
        expected.append(text);
        w.string(text);
    }
    for (const double d : {0.0, -0.0, 1.0, 12.5, -3.25, 0.1, 1e-7, 5e-324, 9007199254740992.0, 1e16, 1e21,
                           123456789012.5, 812345678.125}) {
        expected.append(d);
        w.number(d);
    }
    for (const qint64 i :
         {qint64(0), qint64(-1), std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()}) {
        expected.append(i);
        w.integer(i);
    }
    expected.append(QJsonObject{{u"k"_s, true}, {u"n"_s, QJsonValue::Null}});
    w.beginObject();
    w.key("k"_L1);
    w.boolean(true);
    w.key(u"n"_s);
    w.null();
    w.endObject();
    expected.append(QJsonArray{});
    w.beginArray();
    w.endArray();
    w.endArray();
    EXPECT_EQ(w.take(), QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

// Half of a surrogate pair (a title cut inside an emoji) is written as U+FFFD: its escape, which
// QJsonDocument writes, is refused by strict readers, so the whole file could be lost at the next load.
TEST(JsonWriter, LoneSurrogateBecomesAReplacementCharacter) {
    for (const QChar half : {QChar(0xD83C), QChar(0xDFAC)}) {
        const QString text = u"a"_s + half + u"b"_s;
        json::Writer w;
        w.beginArray();
        w.string(text);
        w.endArray();
        const QByteArray bytes = w.take();
        EXPECT_EQ(json::parseArray(bytes).at(0).toString(), u"a\uFFFDb"_s);
        json::Reader reader(bytes);
        json::Array array = reader.array();
        EXPECT_EQ(json::decodeArray(array, [](json::Value& v) { return v.string(); }),
                  QStringList{u"a\uFFFDb"_s});
    }
}

// The same half written as an escape (as QJsonDocument writes it, and so as files of older builds hold
// it) reads as U+FFFD with the on-demand reader, which refuses it otherwise and with it the whole file;
// and every file written through Qt's classes goes through documentText, which writes it that way. A
// whole pair, and a backslash written as such before "ud83c", stay as they are.
TEST(JsonText, HalfASurrogatePairReadsAndIsWrittenAsAReplacementCharacter) {
    const std::pair<const char*, QString> cases[] = {
        {R"(["a\ud83cb"])", u"a\uFFFDb"_s},
        {R"(["\udc00"])", u"\uFFFD"_s},
        {R"(["\uD83D"])", u"\uFFFD"_s},
        {R"(["\udc00\ud83c"])", u"\uFFFD\uFFFD"_s},
        {R"(["\ud83c\ud83c\udfac"])", u"\uFFFD\U0001F3AC"_s},
        {R"(["\ud83c\udfac"])", u"\U0001F3AC"_s},
        {R"(["\\ud83c"])", u"\\ud83c"_s},
        {R"(["\\\ud83c"])", u"\\\uFFFD"_s},
    };
    for (const auto& [text, value] : cases) {
        const QByteArray bytes(text);
        json::Reader reader(bytes);
        json::Array array = reader.array();
        EXPECT_EQ(json::decodeArray(array, [](json::Value& v) { return v.string(); }), QStringList{value})
            << text;
        const QByteArray written = json::documentText(QJsonDocument(json::parseArray(bytes)));
        EXPECT_FALSE(json::holdsLoneSurrogate(written)) << text;
        EXPECT_EQ(json::parseArray(written).at(0).toString(), value) << text;
    }
    const QJsonDocument cut(QJsonObject{{u"k"_s, u"x"_s + QChar(0xD83C)}});
    EXPECT_EQ(json::documentText(cut, QJsonDocument::Indented), "{\n    \"k\": \"x\\ufffd\"\n}\n");
}

TEST(JsonWriter, NumbersThatAreNotFiniteAreRefused) {
    for (const double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        json::Writer w;
        EXPECT_THROW(w.number(d), JsonEncodeError);
    }
}

// One reading, written once for both readers: a QJsonObject and a store file's Object.
template <typename O> QString readGeneric(O& o, const QByteArray& kind) {
    const QLatin1StringView key("v");
    if (kind == "string") return json::requireString(o, key);
    if (kind == "integer") return QString::number(json::requireInteger(o, key));
    if (kind == "optional string") return json::optionalString(o, key).value_or(u"(absent)"_s);
    if (kind == "optional integer") {
        const auto v = json::optionalInteger(o, key);
        return v ? QString::number(*v) : u"(absent)"_s;
    }
    if (kind == "items") {
        auto items = json::requireArray(o, key);
        try {
            return QString::number(json::decodeObjects(items, [](auto&& item) {
                                       return json::requireInteger(item, "y"_L1);
                                   }).size());
        } catch (const json::JsonError& error) {
            throw error.within(u"v"_s);
        }
    }
    return {};
}

// An object's members: counted by each reader in its own way.
QString readField(const QJsonObject& o, const QByteArray& kind) {
    if (kind == "object") return QString::number(json::requireObject(o, "v"_L1).size());
    return readGeneric(o, kind);
}

QString readField(json::Object& o, const QByteArray& kind) {
    if (kind == "object") {
        json::Object inner = json::requireObject(o, "v"_L1);
        int n = 0;
        inner.forEach([&](const QString&, json::Value&) { ++n; });
        return QString::number(n);
    }
    return readGeneric(o, kind);
}

// Both readers give the same values, and the same reasons and paths for the same faults.
TEST(JsonReader, TypedReadersAnswerAsTheQtOnes) {
    struct Case {
        const char* document;
        const char* read;
        const char* answer; // the value, or the error's message
    } const cases[] = {
        {R"({"v":"Heat"})", "string", "Heat"},
        {R"({"v":"a\"b\\c\u00e9\ud83c\udfac"})", "string", "a\"b\\c\u00e9\U0001F3AC"},
        // Strings without escapes are read where they stand: no quote or space after them comes along.
        {"{\"v\" : \"Am\u00e9lie \U0001F3AC\" ,\n \"w\": 1}", "string", "Am\u00e9lie \U0001F3AC"},
        {R"({"v":""   })", "string", ""},
        {R"({"w":"x","v":"y"})", "optional string", "y"},
        {R"({"v":12})", "integer", "12"},
        {R"({"v":12.0})", "integer", "12"},
        {R"({"v":1e3})", "integer", "1000"},
        {R"({"v":-9223372036854775808})", "integer", "-9223372036854775808"},
        {R"({"v":9007199254740993})", "integer", "9007199254740993"},
        {R"({"v":12.5})", "integer", "v: expected an integer, found 12.5"},
        {R"({"v":1e30})", "integer", "v: expected an integer, found 1e+30"},
        {R"({"v":"12"})", "integer", "v: expected an integer, found a string"},
        {R"({"v":true})", "string", "v: expected a string, found a boolean"},
        {R"({"v":null})", "string", "v: is null"},
        {R"({"w":1})", "string", "v: missing"},
        {R"({"v":null})", "optional string", "(absent)"},
        {R"({"w":1})", "optional integer", "(absent)"},
        {R"({"v":[1]})", "optional string", "v: expected a string, found an array"},
        {R"({"v":[1]})", "object", "v: expected an object, found an array"},
        {R"({"v":{"a":1,"b":[2]}})", "object", "2"},
        {R"({"v":[{"y":1},{"y":2}]})", "items", "2"},
        {R"({"v":[{"y":1},{"y":"x"}]})", "items", "v[1].y: expected an integer, found a string"},
        {R"({"v":[{"y":1},7]})", "items", "v[1]: expected an object, found a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const QString answer = QString::fromUtf8(c.answer);
        auto viaQt = [&] {
            const QJsonObject o = json::parseObject(c.document);
            return readField(o, c.read);
        };
        auto onDemand = [&] {
            const QByteArray bytes(c.document);
            json::Reader reader(bytes);
            json::Object o = reader.object();
            QString value = readField(o, c.read);
            return value;
        };
        for (const auto& read : {std::function<QString()>(viaQt), std::function<QString()>(onDemand)}) {
            try {
                EXPECT_EQ(read(), answer);
            } catch (const json::JsonError& error) {
                EXPECT_EQ(error.message(), answer);
            }
        }
    }
}

// Text that is not one JSON value fails whole, whatever is read of it.
TEST(JsonReader, MalformedTextFails) {
    const char* cases[] = {
        "",           "not json",    R"({"v":1)", R"({"v":1} x)", R"({"v":"\ux800"})",
        R"({"v" 1})", R"({"v":1,})", R"([1,2)",   "\xff\xfe",
    };
    for (const char* c : cases) {
        const QByteArray bytes(c);
        EXPECT_THROW(
            {
                json::Reader reader(bytes);
                json::Object o = reader.object();
                o.forEach([](const QString&, json::Value& v) { v.integer(); });
                reader.finish();
            },
            json::JsonError)
            << c;
    }
    // The decoders follow only their records' fixed shapes: nesting far deeper than any store writes,
    // under a key they do not read, is skipped without being followed.
    const QByteArray deep = R"({"x":)" + QByteArray(100000, '[') + QByteArray(100000, ']') + R"(,"v":3})";
    json::Reader reader(deep);
    json::Object o = reader.object();
    EXPECT_EQ(json::requireInteger(o, "v"_L1), 3);
}

// A damaged store file (a bracket left open, a member without its value, a comma too many) is refused
// whole by each store's reader before anything of it is read on demand, so it is set aside like any other
// undecodable file; the on-demand reader alone accepted some and walked others into states it assumes
// never happen. The structure check agrees with Qt's strict parser on every copy.
TEST(JsonReader, DamagedStoreFilesAreRefusedWhole) {
    CatalogMeta meta;
    meta.id = u"tt0111161"_s;
    meta.name = u"Quiet Harbour"_s;
    meta.year = u"1994"_s;
    meta.posterURL = u"https://img.example/p.jpg"_s;
    const QByteArray metas =
        QJsonDocument(QJsonObject{{meta.id, meta.toJson()}}).toJson(QJsonDocument::Compact);
    CatalogCollection collection;
    collection.id = QUuid::createUuidV5(QUuid(), u"c1"_s);
    collection.name = u"Top"_s;
    collection.itemImdbIds = {u"tt0111161"_s, u"tt0068646"_s};
    const QByteArray collections =
        QJsonDocument(QJsonArray{collection.toJson()}).toJson(QJsonDocument::Compact);
    struct Store {
        const char* file;
        QByteArray text;
        std::function<void(const QByteArray&)> decode;
    } const stores[] = {
        {"library.json", test::testData(u"library/clean.json"_s),
         [](const QByteArray& b) { LibraryTitle::decodeList(b); }},
        {"collections.json", collections, [](const QByteArray& b) { CatalogCollection::decodeList(b); }},
        {"catalog-meta.json", metas, [](const QByteArray& b) { CatalogMeta::decodeMap(b); }},
    };
    for (const Store& store : stores) {
        SCOPED_TRACE(store.file);
        ASSERT_NO_THROW(store.decode(store.text));
        int accepted = 0;
        test::forEachDamagedCopy(store.text, 3000, [&](const QByteArray& copy) {
            EXPECT_THROW(json::checkStructure(copy.constData(), size_t(copy.size())), json::JsonError)
                << copy.constData();
            try {
                store.decode(copy);
                ++accepted;
            } catch (const std::exception&) {
            }
        });
        EXPECT_EQ(accepted, 0);
    }
}

// A large array reads whole, in place when its buffer has room after it and from a copy when not.
TEST(JsonReader, HugeArrayReadsWhole) {
    constexpr int kCount = 1'000'000;
    QByteArray text;
    text.reserve(kCount * 12 + json::kReadPadding);
    text += '[';
    for (int i = 0; i < kCount; ++i) {
        if (i) text += ',';
        text += "{\"y\":" + QByteArray::number(i) + '}';
    }
    text += ']';
    for (const QByteArray& bytes : {text, QByteArray(text.constData(), text.size())}) {
        json::Reader reader(bytes);
        json::Array array = reader.array();
        const QList<qint64> values =
            json::decodeObjects(array, [](json::Object& o) { return json::requireInteger(o, "y"_L1); });
        reader.finish();
        ASSERT_EQ(values.size(), kCount);
        EXPECT_EQ(values.last(), kCount - 1);
    }
}

} // namespace
} // namespace qm
