/*
 * Pins how markup points, colours, styles and actions are read from JSON, built directly and
 * written back. Table tests pass rows of JSON text to checkDecodeTable, which decodes each row,
 * compares how that ended and, when a value came out, encodes and decodes it again and expects an
 * equal one. The other tests call constructors, getters or encode directly, for values that no
 * JSON row could produce or for results a table does not look at. The tests share no state.
 * Reading enforces the limits, while writing an action lets through several values that reading
 * refuses.
 */
#include "MarkupFixtures.hpp"
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/MarkupAction.hpp"
#include "RecorderProtocol/MarkupLimits.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::circleJSON;
using testing::freehandJSON;
using testing::json;
using testing::Outcome;
using testing::styleJSON;

TEST(MarkupLimits, HaveTheirValues) {
    // The tables below repeat these limits as plain numbers, such as 65536 and 2049, so changing a
    // limit means changing its neighbouring rows as well.
    EXPECT_EQ(markupNormalizedMaximum, 65535);
    EXPECT_EQ(markupMaximumActions, 256);
    EXPECT_EQ(markupMaximumPointsPerAction, 2048);
    // Four strokes of 2048 points already reach 8192, so a scene can hit this total long before it
    // has 256 actions.
    EXPECT_EQ(markupMaximumPointsPerScene, 8192);
}

TEST(MarkupPoint, DecodesInRangeOnly) {
    // An integer outside 0 to 65535 is an invalid payload. A number that is not whole, such as
    // 1.5, or too large for an integer, such as 1e30, is corrupted data instead, while 2.0 and 1e2
    // pass. The row with both a third key and a string x must end as invalidPayload, not
    // typeMismatch, which fixes that surplus keys are looked for before a value is read.
    testing::checkDecodeTable<MarkupPoint>({
        {"corner", R"({"x": 65535, "y": 0})", Outcome::decodes},
        {"integral double", R"({"x": 2.0, "y": 1e2})", Outcome::decodes},
        {"x too large", R"({"x": 65536, "y": 0})", Outcome::invalidPayload},
        {"x negative", R"({"x": -1, "y": 0})", Outcome::invalidPayload},
        {"y too large", R"({"x": 0, "y": 65536})", Outcome::invalidPayload},
        {"third key", R"({"x": 1, "y": 2, "z": 3})", Outcome::invalidPayload},
        {"third key before bad type", R"({"x": "1", "y": 2, "z": 3})", Outcome::invalidPayload},
        {"no y", R"({"x": 1})", Outcome::keyNotFound},
        {"null y", R"({"x": 1, "y": null})", Outcome::valueNotFound},
        {"fractional x", R"({"x": 1.5, "y": 2})", Outcome::dataCorrupted},
        {"huge x", R"({"x": 1e30, "y": 2})", Outcome::dataCorrupted},
        {"string x", R"({"x": "1", "y": 2})", Outcome::typeMismatch},
        {"array", "[1, 2]", Outcome::typeMismatch},
    });
}

TEST(MarkupPoint, CheckingConstructorsRefuseOutOfRangeValuesOutsideDecoding) {
    // outcomeOf reports invalidPayload only for a DecodingError, so these lines also require the
    // constructors to throw the same kind of error that decode does.
    EXPECT_EQ(testing::outcomeOf([] { MarkupPoint(0, 65536); }), Outcome::invalidPayload);
    EXPECT_EQ(testing::outcomeOf([] { MarkupPoint(-1, 0); }), Outcome::invalidPayload);
    EXPECT_EQ(MarkupPoint(65535, 65535).x(), 65535);
    EXPECT_EQ(testing::outcomeOf([] { MarkupColor(0, 0, 256, 0); }), Outcome::invalidPayload);
    EXPECT_EQ(testing::outcomeOf([] { MarkupColor(0, -1, 0, 0); }), Outcome::invalidPayload);
    EXPECT_EQ(MarkupColor(255, 255, 255, 255).alpha(), 255);
}

TEST(MarkupColor, DecodesInRangeOnly) {
    // A missing alpha ends as keyNotFound but an added hue as invalidPayload: the key test refuses
    // surplus keys only, and a gap is found later, when the member is read.
    testing::checkDecodeTable<MarkupColor>({
        {"transparent black", R"({"red": 0, "green": 0, "blue": 0, "alpha": 0})", Outcome::decodes},
        {"white", R"({"red": 255, "green": 255, "blue": 255, "alpha": 255})", Outcome::decodes},
        {"alpha 256", R"({"red": 0, "green": 0, "blue": 0, "alpha": 256})",
         Outcome::invalidPayload},
        {"alpha -1", R"({"red": 0, "green": 0, "blue": 0, "alpha": -1})", Outcome::invalidPayload},
        {"fifth key", R"({"red": 0, "green": 0, "blue": 0, "alpha": 0, "hue": 1})",
         Outcome::invalidPayload},
        {"no alpha", R"({"red": 0, "green": 0, "blue": 0})", Outcome::keyNotFound},
    });
}

TEST(MarkupStyle, DecodesWithItsKeyTestFirst) {
    // One valid colour is spliced into several rows, so that in those rows only the width can
    // decide the outcome.
    const std::string color = R"({"red": 1, "green": 2, "blue": 3, "alpha": 4})";
    testing::checkDecodeTable<MarkupStyle>({
        {"thin", R"({"color": )" + color + R"(, "width": "thin"})", Outcome::decodes},
        {"thick", R"({"color": )" + color + R"(, "width": "thick"})", Outcome::decodes},
        {"capitalised width", R"({"color": )" + color + R"(, "width": "Thin"})",
         Outcome::dataCorrupted},
        {"third key before a bad colour", R"({"color": {"red": 300}, "width": "thin", "x": 1})",
         Outcome::invalidPayload},
        {"colour with a fifth key",
         R"({"color": {"red": 1, "green": 2, "blue": 3, "alpha": 4, "x": 0}, "width": "thin"})",
         Outcome::invalidPayload},
        {"no width", R"({"color": )" + color + "}", Outcome::keyNotFound},
        {"null colour", R"({"color": null, "width": "thin"})", Outcome::valueNotFound},
    });
}

TEST(MarkupAction, DecodesByItsRulesInOrder) {
    const std::string id256(256, 'a');
    const std::string id257(257, 'a');
    // These two texts both lack a tool and differ only in the id. The bad id gives invalidPayload
    // and the good one keyNotFound, so the id must be checked before the tool is required.
    const std::string noTool = R"({"id": "bad id", "style": )" + styleJSON + R"(, "points": []})";
    const std::string noToolValid = R"({"id": "ok", "style": )" + styleJSON + R"(, "points": []})";
    // The order is style, then id, then tool: a broken style wins over an empty id. A stroke
    // refuses center and radius, and a circle refuses points even as an empty list. Either time
    // may be missing, and a null start counts as missing. A time that is present must be 0 or
    // more, and the end may equal the start but not precede it: 0 and 0 pass, 5 and 4 fail.
    testing::checkDecodeTable<MarkupAction>({
        {"freehand without points", freehandJSON("a", 0), Outcome::decodes},
        {"freehand of 2048 points", freehandJSON("a", 2048), Outcome::decodes},
        {"freehand of 2049 points", freehandJSON("a", 2049), Outcome::invalidPayload},
        {"circle radius 0", circleJSON("c", 0), Outcome::decodes},
        {"circle radius 65535", circleJSON("c", 65535), Outcome::decodes},
        {"circle radius 65536", circleJSON("c", 65536), Outcome::invalidPayload},
        {"circle radius -1", circleJSON("c", -1), Outcome::invalidPayload},
        {"circle with points", circleJSON("c", 5, R"(, "points": [])"), Outcome::invalidPayload},
        {"freehand with center", freehandJSON("a", 1, R"(, "center": {"x": 1, "y": 1})"),
         Outcome::invalidPayload},
        {"freehand with radius", freehandJSON("a", 1, R"(, "radius": 3)"), Outcome::invalidPayload},
        {"times 0 and 0", freehandJSON("a", 1, R"(, "startedAt": 0, "endedAt": 0)"),
         Outcome::decodes},
        {"ends before it starts", freehandJSON("a", 1, R"(, "startedAt": 5, "endedAt": 4)"),
         Outcome::invalidPayload},
        {"end alone", circleJSON("c", 1, R"(, "endedAt": 0)"), Outcome::decodes},
        {"negative end alone", circleJSON("c", 1, R"(, "endedAt": -1)"), Outcome::invalidPayload},
        {"negative start", circleJSON("c", 1, R"(, "startedAt": -1)"), Outcome::invalidPayload},
        {"null start", freehandJSON("a", 1, R"(, "startedAt": null)"), Outcome::decodes},
        {"empty id", freehandJSON("", 1), Outcome::invalidPayload},
        {"id of 256", freehandJSON(id256, 1), Outcome::decodes},
        {"id of 257", freehandJSON(id257, 1), Outcome::invalidPayload},
        {"id with separators", freehandJSON("a:b_c.d-e", 1), Outcome::decodes},
        {"id with a space", freehandJSON("a b", 1), Outcome::invalidPayload},
        {"id with a slash", freehandJSON("a/b", 1), Outcome::invalidPayload},
        {"unknown tool", R"({"id": "a", "tool": "line", "style": )" + styleJSON + "}",
         Outcome::invalidPayload},
        {"bad id without tool", noTool, Outcome::invalidPayload},
        {"valid without tool", noToolValid, Outcome::keyNotFound},
        {"bad style before bad id",
         R"({"id": "", "tool": "freehand", "style": {"color": 1}, "points": []})",
         Outcome::typeMismatch},
        {"bad point",
         freehandJSON("a", 0).replace(freehandJSON("a", 0).find("[]"), 2,
                                      R"([{"x": 1, "y": 70000}])"),
         Outcome::invalidPayload},
        {"not an object", "[]", Outcome::typeMismatch},
    });
}

TEST(MarkupAction, DerivedMembersAndEquality) {
    const auto stroke = MarkupAction::decode(json(freehandJSON("s", 7)));
    EXPECT_EQ(stroke.id(), "s");
    EXPECT_EQ(stroke.pointCount(), 7);
    // A circle has no list of points yet counts as one, whatever its radius, so it still adds to a
    // sum of pointCount.
    const auto ring = MarkupAction::decode(json(circleJSON("c", 65535)));
    EXPECT_EQ(ring.pointCount(), 1);
    EXPECT_EQ(ring.tool(), MarkupAction::Tool::circle);

    // An end time of 0 is a value, not an absence, so this circle must differ from the otherwise
    // equal one without an end.
    const auto ended = MarkupAction::decode(json(circleJSON("c", 65535, R"(, "endedAt": 0)")));
    EXPECT_NE(ring, ended);
    EXPECT_EQ(ended.endedAt(), 0);
}

TEST(MarkupAction, EncodingRefusesOnlyACircleRadiusOutOfRange) {
    const MarkupStyle style(MarkupColor(1, 2, 3, 4), MarkupWidthPreset::thick);
    for (const std::int64_t radius : {std::int64_t{65536}, std::int64_t{-1}}) {
        // Built outside the try block because the constructor has to accept any radius; the range
        // is checked when encode runs.
        const MarkupAction ring(
            MarkupAction::Circle{"c", style, MarkupPoint(1, 1), radius, {}, {}});
        try {
            ring.encode();
            // Reached only when encode returns normally. FAIL leaves the whole test, so the checks
            // further down do not run after it.
            FAIL() << "radius " << radius << " was written";
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.value(), EncodingError::Value(radius));
            EXPECT_EQ(error.description(), invalidMarkupPayloadDescription);
        }
    }
    // The rules of reading are not the writer's: an over-long stroke, a bad id and backwards
    // times are written unchanged.
    const MarkupAction stroke(MarkupAction::Freehand{
        "bad id", style, std::vector<MarkupPoint>(2049, MarkupPoint(1, 2)), 5, 4});
    // Reading this JSON back would end as invalidPayload by the table above, so the members are
    // inspected one by one instead of through a round trip.
    const Json written = stroke.encode();
    EXPECT_EQ(written.at("points").size(), 2049u);
    EXPECT_EQ(written.at("id"), "bad id");
    EXPECT_FALSE(written.contains("center"));
}

} // namespace
} // namespace wexi
