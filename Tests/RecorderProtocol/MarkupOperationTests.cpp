/*
 * Feeds markup operations as JSON text to the decoder and built operations to the encoder, and
 * shows that the two do not apply the same rules. Decoding is covered by one table that pairs a
 * text with its outcome; the texts come from the fixture builders and the two helpers below, so
 * that sizes can be set right at a limit. Encoding is tried on operations built directly in C++,
 * which can hold contents that decoding would refuse. The remaining tests look at the shape of a
 * decoded scene and at equality.
 */
#include "MarkupFixtures.hpp"
#include "ProtocolTestSupport.hpp"
#include "RecorderProtocol/EncodingError.hpp"
#include "RecorderProtocol/MarkupOperation.hpp"

#include <gtest/gtest.h>

namespace wexi {
namespace {

using testing::circleJSON;
using testing::freehandJSON;
using testing::json;
using testing::Outcome;
using testing::pointsJSON;
using testing::replaceSceneJSON;
using testing::styleJSON;

// Puts the given members last, after a comma, so they must not be empty if the result is to parse.
// The "begin bad point" row does pass an empty string, but just to find the offset of "y": 2; that
// offset holds for other members too, because the point comes before them. The six characters
// found there are then replaced to make y negative.
std::string begin(const std::string& members) {
    return R"({"type": "beginAction", "style": )" + styleJSON + R"(, "point": {"x": 1, "y": 2}, )" +
           members + "}";
}

// A count of 0 gives an empty array, which is a different case from leaving the key out: the first
// is an invalid payload, the second a key not found.
std::string appendPoints(std::size_t count) {
    return R"({"type": "appendPoints", "actionId": "a", "points": )" + pointsJSON(count) + "}";
}

// The outcome shows which check comes first. An unknown tool is reported even when the style is
// missing, and a radius of 2.5 fails as an integer before its range of 0 to 65535 matters. In
// endAction the mere presence of both point and radius is refused, even if the point is null; a
// null point or radius alone is a value not found, while a null endedAt is accepted as absent.
TEST(MarkupOperation, DecodesEachCaseByItsRules) {
    // Scene limits cover the active action too. 256 finished actions pass, but one active action
    // more makes 257 and is refused. Four actions of 2048 points reach 8192 exactly, and adding a
    // circle goes over, so a circle counts towards the points although it has no point list. The
    // builder names its actions a0, a1 and so on, which is why an active circle called "a1"
    // collides with the second of two.
    testing::checkDecodeTable<MarkupOperation>({
        {"undo", R"({"type": "undo"})", Outcome::decodes},
        {"clear", R"({"type": "clear"})", Outcome::decodes},
        {"undo with a key", R"({"type": "undo", "actionId": "a"})", Outcome::invalidPayload},
        {"clear with a null key", R"({"type": "clear", "x": null})", Outcome::invalidPayload},
        {"type in another case", R"({"type": "Undo"})", Outcome::invalidPayload},
        {"unknown type with extra keys", R"({"type": "erase", "x": 1})", Outcome::invalidPayload},
        {"no type", R"({"actionId": "a"})", Outcome::keyNotFound},
        {"type null", R"({"type": null})", Outcome::valueNotFound},
        {"not an object", R"("undo")", Outcome::typeMismatch},

        {"begin freehand", begin(R"("actionId": "a", "tool": "freehand", "startedAt": 0)"),
         Outcome::decodes},
        {"begin circle", begin(R"("actionId": "a", "tool": "circle")"), Outcome::decodes},
        {"begin with null start", begin(R"("actionId": "a", "tool": "circle", "startedAt": null)"),
         Outcome::decodes},
        {"begin unknown tool", begin(R"("actionId": "a", "tool": "pen")"), Outcome::invalidPayload},
        {"begin negative start", begin(R"("actionId": "a", "tool": "circle", "startedAt": -1)"),
         Outcome::invalidPayload},
        {"begin empty id", begin(R"("actionId": "", "tool": "circle")"), Outcome::invalidPayload},
        {"begin with points", begin(R"("actionId": "a", "tool": "circle", "points": [])"),
         Outcome::invalidPayload},
        {"begin without style",
         R"({"type": "beginAction", "actionId": "a", "tool": "circle", "point": {"x": 1, "y": 2}})",
         Outcome::keyNotFound},
        {"begin bad tool wins over a missing style",
         R"({"type": "beginAction", "actionId": "a", "tool": "pen", "point": {"x": 1, "y": 2}})",
         Outcome::invalidPayload},
        {"begin bad point",
         begin(R"("actionId": "a", "tool": "circle")")
             .replace(begin("").find("\"y\": 2"), 6, "\"y\": -2"),
         Outcome::invalidPayload},

        {"append 1 point", appendPoints(1), Outcome::decodes},
        {"append 2048 points", appendPoints(2048), Outcome::decodes},
        {"append 2049 points", appendPoints(2049), Outcome::invalidPayload},
        {"append no points", appendPoints(0), Outcome::invalidPayload},
        {"append without points", R"({"type": "appendPoints", "actionId": "a"})",
         Outcome::keyNotFound},

        {"update radius 65535", R"({"type": "updateCircle", "actionId": "a", "radius": 65535})",
         Outcome::decodes},
        {"update radius 65536", R"({"type": "updateCircle", "actionId": "a", "radius": 65536})",
         Outcome::invalidPayload},
        {"update radius -1", R"({"type": "updateCircle", "actionId": "a", "radius": -1})",
         Outcome::invalidPayload},
        {"update radius 2.5", R"({"type": "updateCircle", "actionId": "a", "radius": 2.5})",
         Outcome::dataCorrupted},

        {"end plain", R"({"type": "endAction", "actionId": "a"})", Outcome::decodes},
        {"end with point", R"({"type": "endAction", "actionId": "a", "point": {"x": 0, "y": 0}})",
         Outcome::decodes},
        {"end with radius and time",
         R"({"type": "endAction", "actionId": "a", "radius": 0, "endedAt": 9})", Outcome::decodes},
        {"end with point and radius",
         R"({"type": "endAction", "actionId": "a", "point": {"x": 0, "y": 0}, "radius": 1})",
         Outcome::invalidPayload},
        {"end with null point and radius",
         R"({"type": "endAction", "actionId": "a", "point": null, "radius": 1})",
         Outcome::invalidPayload},
        {"end with null point", R"({"type": "endAction", "actionId": "a", "point": null})",
         Outcome::valueNotFound},
        {"end with null radius", R"({"type": "endAction", "actionId": "a", "radius": null})",
         Outcome::valueNotFound},
        {"end with null time", R"({"type": "endAction", "actionId": "a", "endedAt": null})",
         Outcome::decodes},
        {"end with negative time", R"({"type": "endAction", "actionId": "a", "endedAt": -1})",
         Outcome::invalidPayload},
        {"end with radius 65536", R"({"type": "endAction", "actionId": "a", "radius": 65536})",
         Outcome::invalidPayload},

        {"complete", R"({"type": "completeAction", "action": )" + freehandJSON("a", 3) + "}",
         Outcome::decodes},
        {"complete bad circle",
         R"({"type": "completeAction", "action": )" + circleJSON("c", 65536) + "}",
         Outcome::invalidPayload},
        {"complete without action", R"({"type": "completeAction"})", Outcome::keyNotFound},

        {"empty scene", R"({"type": "replaceScene", "actions": []})", Outcome::decodes},
        {"scene of 256 actions", replaceSceneJSON(256, 1), Outcome::decodes},
        {"scene of 256 actions and an active one", replaceSceneJSON(256, 1, circleJSON("active")),
         Outcome::invalidPayload},
        {"scene of 257 actions", replaceSceneJSON(257, 0), Outcome::invalidPayload},
        {"active id equal to a finished one", replaceSceneJSON(2, 1, circleJSON("a1")),
         Outcome::invalidPayload},
        {"two finished with one id",
         R"({"type": "replaceScene", "actions": [)" + circleJSON("x") + "," + circleJSON("x") +
             "]}",
         Outcome::invalidPayload},
        {"8192 points", replaceSceneJSON(4, 2048), Outcome::decodes},
        {"8192 points and a circle", replaceSceneJSON(4, 2048, circleJSON("active")),
         Outcome::invalidPayload},
        {"active action that has ended",
         replaceSceneJSON(1, 1, circleJSON("active", 1, R"(, "startedAt": 1, "endedAt": 2)")),
         Outcome::decodes},
        {"null active action", R"({"type": "replaceScene", "actions": [], "activeAction": null})",
         Outcome::decodes},
        {"scene without actions", R"({"type": "replaceScene"})", Outcome::keyNotFound},
    });
}

TEST(MarkupOperation, ReplaceSceneKeepsActiveActionApart) {
    // Two finished freehand actions of three points each, and a circle that is still active.
    const auto operation =
        MarkupOperation::decode(json(replaceSceneJSON(2, 3, circleJSON("active"))));
    // Gives a null pointer if the operation is of another kind, so the next check must stop the
    // test before the pointer is used.
    const auto* scene = operation.as<MarkupOperation::ReplaceScene>();
    ASSERT_NE(scene, nullptr);
    // Still 2 and not 3: the active action is not added to the finished ones.
    EXPECT_EQ(scene->actions.size(), 2u);
    ASSERT_TRUE(scene->activeAction);
    EXPECT_EQ(scene->activeAction->id(), "active");
}

TEST(MarkupOperation, EncodingRefusesOnlyRadiusRules) {
    const MarkupStyle style(MarkupColor(1, 2, 3, 4), MarkupWidthPreset::thin);
    // True means that encoding failed with the fixed payload description. An EncodingError with
    // another text gives false, and an exception of another type escapes and fails the test, so a
    // refusal for a different reason is not taken for a radius rule.
    const auto refused = [](const MarkupOperation& operation) {
        try {
            operation.encode();
            return false;
        } catch (const EncodingError& error) {
            return error.description() == invalidMarkupPayloadDescription;
        }
    };
    // The radius 5 is within range, so what is refused here is its pairing with a point. The next
    // two have no point and break the range instead, at 65536 and -1.
    EXPECT_TRUE(refused(MarkupOperation::EndAction{"a", MarkupPoint(1, 1), 5, std::nullopt}));
    EXPECT_TRUE(refused(MarkupOperation::EndAction{"a", std::nullopt, 65536, std::nullopt}));
    EXPECT_TRUE(refused(MarkupOperation::UpdateCircle{"a", -1}));
    // The circle is nested in an action, so the radius rule must reach through the operation into
    // what it carries.
    EXPECT_TRUE(refused(MarkupOperation::CompleteAction{
        MarkupAction::Circle{"c", style, MarkupPoint(0, 0), 70000, {}, {}}}));

    // What only reading checks is written unchanged.
    EXPECT_FALSE(refused(MarkupOperation::AppendPoints{"a", {}}));
    const MarkupAction ring(MarkupAction::Circle{"same", style, MarkupPoint(0, 0), 1, {}, {}});
    // Three actions share one id, counting the active one. Decoding refuses such a scene, so a
    // successful encode does not prove that the result can be read back.
    EXPECT_FALSE(refused(MarkupOperation::ReplaceScene{{ring, ring}, ring}));
    // The tool name and the negative start time would both be refused on reading.
    EXPECT_FALSE(refused(MarkupOperation::BeginAction{"a", "pen", style, MarkupPoint(0, 0), -4}));

    EXPECT_EQ(MarkupOperation(MarkupOperation::Undo{}).encode(), json(R"({"type": "undo"})"));
    // Empty optionals leave their keys out and are not written as null. This matters for reading
    // back, since endAction with a null point or radius does not decode.
    EXPECT_EQ(MarkupOperation(MarkupOperation::EndAction{"a", {}, {}, {}}).encode(),
              json(R"({"type": "endAction", "actionId": "a"})"));
}

TEST(MarkupOperation, Equality) {
    // Neither operation carries any data, so the kind alone must make them unequal.
    EXPECT_NE(MarkupOperation(MarkupOperation::Undo{}), MarkupOperation(MarkupOperation::Clear{}));
    EXPECT_EQ(MarkupOperation(MarkupOperation::Undo{}), MarkupOperation(MarkupOperation::Undo{}));
    const MarkupStyle style(MarkupColor(1, 2, 3, 4), MarkupWidthPreset::thin);
    // Everything but the tool is the same, so this fails if the comparison leaves the tool out.
    EXPECT_NE(MarkupOperation(MarkupOperation::BeginAction{"a", "circle", style, {0, 0}, {}}),
              MarkupOperation(MarkupOperation::BeginAction{"a", "freehand", style, {0, 0}, {}}));
}

} // namespace
} // namespace wexi
