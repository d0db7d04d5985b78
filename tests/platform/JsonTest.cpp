/*
 * Checks the JSON helpers that turn text into typed fields. Each test parses a literal with
 * parseObject or parseArray, then reads members through the require, optional and array helpers.
 * Success is compared by value, and failure must surface as JsonError, whose path and message are
 * checked where they tell the reader which field was wrong.
 */
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "support/Printers.h"

namespace json = qm::json;

namespace {

struct IntegerCase {
    const char* document;
    std::optional<qint64> expected; // nullopt: must fail
};

TEST(Json, IntegersAcceptWholeNumbersOnly) {
    // 12.0 passes because its value is whole, though written with a fraction. 1e30 is whole too,
    // but far above the qint64 maximum of about 9.2e18, so it must fail rather than wrap or
    // saturate.
    const IntegerCase cases[] = {
        {R"({"v": 12})", 12},
        {R"({"v": 12.0})", 12},
        {R"({"v": -3})", -3},
        {R"({"v": 9007199254740993})", 9007199254740993LL}, // above 2^53: must not go through a double
        {R"({"v": 0})", 0},
        {R"({"v": 12.5})", std::nullopt},
        {R"({"v": "12"})", std::nullopt},
        {R"({"v": true})", std::nullopt},
        {R"({"v": 1e30})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // Parsing happens outside EXPECT_THROW, so each document must be a well-formed object; a
        // rejection then has to come from requireInteger.
        const QJsonObject o = json::parseObject(c.document);
        if (c.expected) {
            EXPECT_EQ(json::requireInteger(o, QStringLiteral("v")), *c.expected);
        } else {
            EXPECT_THROW(json::requireInteger(o, QStringLiteral("v")), json::JsonError);
        }
    }
}

TEST(Json, RequiredAndOptionalFields) {
    const QJsonObject o = json::parseObject(
        R"({"name": "Heat", "year": 1995, "rating": 8, "hd": true, "note": null, "tags": []})");
    EXPECT_EQ(json::requireString(o, QStringLiteral("name")), QStringLiteral("Heat"));
    EXPECT_DOUBLE_EQ(json::requireDouble(o, QStringLiteral("rating")), 8.0);
    EXPECT_TRUE(json::requireBool(o, QStringLiteral("hd")));
    EXPECT_TRUE(json::requireArray(o, QStringLiteral("tags")).isEmpty());

    // Missing and null are both absent for an optional field, but a wrong type is still an error.
    EXPECT_EQ(json::optionalString(o, QStringLiteral("note")), std::nullopt);
    EXPECT_EQ(json::optionalInteger(o, QStringLiteral("runtime")), std::nullopt);
    EXPECT_EQ(json::optionalInteger(o, QStringLiteral("year")), 1995);
    EXPECT_THROW(json::optionalString(o, QStringLiteral("year")), json::JsonError);
    EXPECT_THROW(json::optionalObject(o, QStringLiteral("tags")), json::JsonError);

    // EXPECT_THROW discards the exception, so a try block is used to inspect it. FAIL leaves the
    // test if the call returns normally, which would otherwise pass unnoticed.
    try {
        json::requireString(o, QStringLiteral("note"));
        FAIL() << "null accepted for a required field";
    } catch (const json::JsonError& e) {
        EXPECT_EQ(e.path(), QStringLiteral("note"));
    }
    try {
        json::requireBool(o, QStringLiteral("year"));
        FAIL() << "number accepted as a boolean";
    } catch (const json::JsonError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("year: expected a boolean, found a number"));
    }
}

TEST(Json, OneBadElementFailsTheWholeArrayAndNamesIt) {
    struct Item {
        QString title;
        qint64 year;
    };
    // The decoder knows field names only, not its position in the array. The index in a path such
    // as items[1].year must therefore be added around it, by requireArrayOf.
    auto decodeItem = [](const QJsonObject& o) {
        return Item{json::requireString(o, QStringLiteral("title")),
                    json::requireInteger(o, QStringLiteral("year"))};
    };
    const QJsonObject good =
        json::parseObject(R"({"items": [{"title": "A", "year": 1}, {"title": "B", "year": 2.0}]})");
    const auto items = json::requireArrayOf(
        good, QStringLiteral("items"), [&](const QJsonValue& v) { return decodeItem(json::toObject(v)); });
    // An ASSERT, since items[1] below would be out of range if fewer elements came back.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1].title, QStringLiteral("B"));
    EXPECT_EQ(items[1].year, 2);

    // Same shape as the good document; only the second year, 2.5, is not whole, so the error can
    // name just one place.
    const QJsonObject bad =
        json::parseObject(R"({"items": [{"title": "A", "year": 1}, {"title": "B", "year": 2.5}]})");
    try {
        json::requireArrayOf(bad, QStringLiteral("items"),
                             [&](const QJsonValue& v) { return decodeItem(json::toObject(v)); });
        FAIL() << "bad element accepted";
    } catch (const json::JsonError& e) {
        EXPECT_EQ(e.path(), QStringLiteral("items[1].year"));
    }
    // The first element is valid; 7 is not an object, so the whole call must throw instead of
    // returning one item.
    EXPECT_THROW(json::decodeObjects(json::parseArray("[{\"title\": \"A\", \"year\": 1}, 7]"), decodeItem),
                 json::JsonError);
    EXPECT_EQ(json::decodeArray(json::parseArray("[1, 2.0, 3]"),
                                [](const QJsonValue& v) { return json::toInteger(v); }),
              (QList<qint64>{1, 2, 3}));
}

TEST(Json, DocumentsMustParseAndHaveTheRightShape) {
    EXPECT_THROW(json::parseObject("{\"a\": 1"), json::JsonError);
    EXPECT_THROW(json::parseObject("<html>busy</html>"), json::JsonError);
    EXPECT_THROW(json::parseObject(""), json::JsonError);
    // Valid JSON from here on: what fails is the root's kind, an array for an object or the
    // reverse.
    EXPECT_THROW(json::parseObject("[1]"), json::JsonError);
    EXPECT_THROW(json::parseArray("{}"), json::JsonError);
    EXPECT_EQ(json::parseArray("[]").size(), 0);
}

} // namespace
