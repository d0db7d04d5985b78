/*
 * Checks the decoding used for replies from outside, which forgives faults inside a list but not
 * in the structure around it. A small Reply with a list of Results stands for such a reply:
 * decodeReply reads the outer object strictly and hands decodeResult to lenientArray, which runs
 * it on the elements one by one. The last two tests feed single values to the integer and text
 * decoders.
 */
#include <gtest/gtest.h>

#include "core/TolerantJson.h"
#include "support/Printers.h"

namespace {

using qm::Lenient;
using qm::LooseText;

// QJsonDocument takes only an array or object at the top, so the bare value is wrapped in a list
// and taken out again.
QJsonValue parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// A search reply shaped like the subtitle providers' ones: a list of results, an id of either kind.
struct Result {
    QString name;
    std::optional<LooseText> year;
};
struct Reply {
    std::optional<QList<Lenient<Result>>> results;
    std::optional<LooseText> id;
};

// A missing name throws here; lenientArray turns that into an empty slot. A year of the wrong kind
// does not throw and so does not cost the element.
Result decodeResult(const QJsonValue& v) {
    const QJsonObject o = qm::json::toObject(v);
    return Result{qm::json::requireString(o, QStringLiteral("name")),
                  qm::optionalLooseText(o, QStringLiteral("year"))};
}

Reply decodeReply(const QByteArray& bytes) {
    const QJsonObject o = qm::json::parseObject(bytes);
    return Reply{qm::lenientArray(o, QStringLiteral("results"), decodeResult),
                 qm::optionalLooseText(o, QStringLiteral("id"))};
}

TEST(TolerantJson, OneMalformedElementLeavesAnEmptySlot) {
    const Reply reply = decodeReply(R"({"id": 42, "results": [
        {"name": "a", "year": 2021}, {"name": "b", "year": "1999"}, {"title": "no name"},
        {"name": "d", "year": true}, {"name": "e"}]})");
    ASSERT_TRUE(reply.results.has_value());
    const auto& results = *reply.results;
    // The bad third element keeps its place, so positions still match the reply.
    ASSERT_EQ(results.size(), 5);
    EXPECT_FALSE(results[2].value.has_value());
    EXPECT_EQ(results[0].value->year->text, QStringLiteral("2021"));
    EXPECT_EQ(results[1].value->year->text, QStringLiteral("1999"));
    ASSERT_TRUE(results[3].value->year.has_value()); // present but of the wrong kind: a wrapper holding none
    EXPECT_EQ(results[3].value->year->text, std::nullopt);
    EXPECT_FALSE(results[4].value->year.has_value()); // missing: no wrapper at all
    EXPECT_EQ(reply.id->text, QStringLiteral("42"));

    // An explicit null counts as a missing key for both fields.
    const Reply sparse = decodeReply(R"({"results": null, "id": null})");
    EXPECT_FALSE(sparse.results.has_value());
    EXPECT_FALSE(sparse.id.has_value());
}

TEST(TolerantJson, TheOuterStructureStillHasToBeRight) {
    EXPECT_THROW(decodeReply(R"({"results": {"name": "a"}})"), qm::json::JsonError);
    EXPECT_THROW(decodeReply(R"([1, 2])"), qm::json::JsonError);
}

// 12.0 passes because it has no fraction; a number in quotes does not, unlike with LooseText.
TEST(TolerantJson, LenientIntegerTakesOnlyWholeNumbers) {
    const std::pair<const char*, std::optional<qint64>> cases[] = {
        {"12", 12},           {"12.0", 12},          {"\"12\"", std::nullopt}, {"12.5", std::nullopt},
        {"{}", std::nullopt}, {"null", std::nullopt}};
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(Lenient<qint64>::decode(parse(json), qm::decodeInteger).value, expected) << json;
}

// Strings keep their exact text, leading zeros included. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so whole numbers must not pass through one. Small fractions stay plain at
// 0.00015 but turn to exponent form at 0.00005.
TEST(TolerantJson, LooseTextReadsStringsAndNumbers) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"\"tt0903747\"", QStringLiteral("tt0903747")},
        {"\"007\"", QStringLiteral("007")},
        {"2021", QStringLiteral("2021")},
        {"-3", QStringLiteral("-3")},
        {"7.5", QStringLiteral("7.5")},
        {"0.1", QStringLiteral("0.1")},
        {"2021.0", QStringLiteral("2021")},
        {"9007199254740993", QStringLiteral("9007199254740993")},
        {"1e300", QStringLiteral("1e+300")},
        {"0.0005", QStringLiteral("0.0005")},
        {"-0.00015", QStringLiteral("-0.00015")},
        {"100000.5", QStringLiteral("100000.5")},
        {"0.00005", QStringLiteral("5e-05")},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(LooseText::decode(parse(json)).text, expected) << json;
    // Undefined means there is no value at all, which is an error here, whereas a JSON null gives
    // an empty text.
    EXPECT_THROW(LooseText::decode(QJsonValue(QJsonValue::Undefined)), qm::json::JsonError);
}

} // namespace
