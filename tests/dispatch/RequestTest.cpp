/*
 * Tests a request object from the command it is built from to the reply that is sent and the text
 * that is logged. Replies are built by merging, setting or appending members, and processing then
 * settles the status, joins the error texts and adds the masked echo. Whether the echo appears
 * depends on a setting shared outside the request, so tests that compare reply text fix it first.
 * File replies take another path: a producer on a worker thread appends chunks while the reader
 * waits, and a ready mark tells the reader that no more will come.
 */
#include "dispatch/Request.h"

#include "common/jsonText.h"
#include "common/stoppableSleep.h"
#include "testSupport.h"
#include "uiTestSupport.h"
#include "common/workerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quorral;
using quorral::test::CapturedLog;
using quorral::test::EchoSetting;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// Taking a header uses it up, so this empties the request's list and a second call would return
// nothing more. That is why the request is passed by non-const reference.
std::vector<std::string> allHeaders(Request& request) {
    std::vector<std::string> out;
    while (auto header = request.getHeader()) out.push_back(header->first + ": " + header->second);
    return out;
}

}  // namespace

TEST(Request, ReplyMembersComeInEnvelopeOrderWithExactBytes) {
    EchoSetting echo(true);
    Request request(parse(R"({"Request": "getStatus"})"), "127.0.0.1");
    request.add_to_Response(Json{{"Response", Json::array({1.0, "caf\xc3\xa9"})}});
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "getStatus", "Status": "ok", "Response": [1.0, "caf\u00e9"], "Echo": {"Request": "getStatus"}})");

    // The value under "Request" need not be a string: the number 5 is accepted, then repeated in
    // both the reply and the echo.
    Request failing(parse(R"({"Request": 5, "x": null})"));
    failing.add_to_Response(Json{{"Response", Json::object()}});
    // Error texts are joined in the order they were added with nothing between them, giving
    // "firstsecond". The reply keeps its "Response" even though its status is "error".
    failing.addError("first");
    failing.addError("second");
    EXPECT_EQ(failing.get_response_to_send(),
              R"({"Request": 5, "Status": "error", "Response": {}, "StatusMessage": "firstsecond", "Echo": {"Request": 5, "x": null}})");
}

TEST(Request, EchoFollowsTheSettingOnlyForTrueAndOne) {
    // The number 1.0 counts as one, whereas the text "true" and null leave the echo off.
    const struct {
        Json setting;
        bool echoed;
    } cases[] = {{true, true}, {1, true}, {1.0, true}, {false, false}, {0, false}, {"true", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EchoSetting echo(c.setting);
        Request request(parse(R"({"Request": "getVersion"})"));
        request.process_response();
        EXPECT_EQ(request.get_response().contains("Echo"), c.echoed) << c.setting.dump();
    }
    EchoSetting on(true);
    Request mqtt(parse(R"({"Request": "getVersion"})"));
    // Called before processing, because that is the step that would add the echo. It overrides the
    // setting for this request alone.
    mqtt.disableEcho();
    mqtt.process_response();
    EXPECT_FALSE(mqtt.get_response().contains("Echo"));
}

TEST(Request, ParamsThatAreNotAnObjectAreRemovedAndReported) {
    EchoSetting echo(true);
    for (const char* params : {R"("x")", "null", "[1]", "3"}) {
        Json command = parse(R"({"Request": "getSetup"})");
        command["Params"] = Json::parse(params);
        Request request(command);
        // The removal happens during construction, so command() lacks the member before anything
        // has been processed.
        EXPECT_FALSE(request.command().contains("Params")) << params;
        request.addError("The \"device\" parameter is missing");
        const Json reply = Json::parse(request.get_response_to_send());
        // The constructor's own message stands first, ahead of the error added afterwards.
        EXPECT_EQ(reply["StatusMessage"], "The \"Params\" must be an objectThe \"device\" parameter is missing");
        // The echo still shows the rejected value, so the sender can see what was refused although
        // command() no longer has it.
        EXPECT_EQ(reply["Echo"]["Params"], Json::parse(params));
    }
    Request empty(parse(R"({"Request": "getSetup", "Params": {}})"));
    EXPECT_TRUE(empty.errors().empty());
    EXPECT_EQ(empty.command()["Params"], Json::object());
}

TEST(Request, DocumentsThatAreNoCommandsCannotBeRequests) {
    // The key is matched with its case, so an object holding only "request" is refused just like
    // an array, a string or null.
    for (const char* text : {"[1]", R"({"request": "x"})", "\"getStatus\"", "null"}) {
        EXPECT_THROW(Request(Json::parse(text)), std::invalid_argument) << text;
    }
}

TEST(Request, MergesObjectsAndReplacesEverythingElseInPlace) {
    CapturedLog log;
    EchoSetting echo(false);
    Request request(parse(R"({"Request": "x"})"));
    request.add_to_Response(parse(R"({"Response": {"a": 1}})"));
    request.add_to_Response(parse(R"({"Response": {"b": 2}, "Warnings": []})"));
    // Status reads "error" until the request is processed, even though no error has been added.
    // The two objects under "Response" were merged, so both a and b are present.
    EXPECT_EQ(replyText(request.get_response()),
              R"({"Request": "x", "Status": "error", "Response": {"a": 1, "b": 2}, "Warnings": []})");
    // An array cannot be merged with the object already there, so it replaces it. The object that
    // follows replaces the array in turn, which is why a and b are gone and only c remains.
    // "Response" keeps its place ahead of "Warnings" throughout.
    request.add_to_Response(parse(R"({"Response": [1]})"));
    request.add_to_Response(parse(R"({"Response": {"c": 3}})"));
    // The second argument is a path into the reply; "inner" does not exist yet and is created on
    // the way.
    request.add_to_Response(parse(R"({"d": 4})"), {"Response", "inner"});
    EXPECT_EQ(replyText(request.get_response()),
              R"({"Request": "x", "Status": "error", "Response": {"c": 3, "inner": {"d": 4}}, "Warnings": []})");
    request.setResponseMember("Response", Json::array());
    EXPECT_EQ(request.get_response()["Response"], Json::array());
    EXPECT_TRUE(request.errors().empty());

    // A value that is not an object cannot be merged at the top level.
    const Json before = request.get_response();
    // With no key to put the array under, the call leaves the reply as it was and records one
    // error, which is also logged. Nothing is thrown.
    request.add_to_Response(Json::array({1, 2}));
    EXPECT_EQ(request.get_response(), before);
    ASSERT_EQ(request.errors().size(), 1u);
    EXPECT_TRUE(log.contains("ERROR - Error adding to reposnse " + request.errors()[0]));
    request.process_response();
    EXPECT_EQ(request.get_response()["Status"], "error");
}

TEST(Request, EntriesGrowAListInPlaceAndALaterChangeIsProcessedBeforeSending) {
    EchoSetting echo(false);
    Request request(parse(R"({"Request": "x"})"));
    // Appending to a member that is not a list discards its value and starts a new list, so the
    // text is lost and "Warnings" ends as [1].
    request.setResponseMember("Warnings", "not a list");
    request.appendResponseEntry("Warnings", 1);
    request.appendResponseEntry("Response", parse(R"({"a": [1.5]})"));
    request.process_response();
    // The reply was already processed with the echo off. The append below makes it due for
    // processing again, so sending picks up the new setting and adds the echo at the end.
    EchoSetting echoOn(true);
    request.appendResponseEntry("Response", "b");
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "x", "Status": "ok", "Warnings": [1], "Response": [{"a": [1.5]}, "b"], )"
              R"("Echo": {"Request": "x"}})");
}

TEST(Request, ProcessingAgainChangesNothingUnlessErrorsArrived) {
    EchoSetting echo(true);
    Request request(parse(R"({"Request": "x", "Params": {"a": [1, {"b": 2}]}})"));
    const std::string first = request.get_response_to_send();
    EXPECT_EQ(request.get_response_to_send(), first);
    // The echo is already in the reply by now and members keep their places, so "StatusMessage"
    // lands after it, unlike in a reply whose errors came before the first processing.
    request.addError("late");
    EXPECT_EQ(request.get_response_to_send(),
              R"({"Request": "x", "Status": "error", "Echo": {"Request": "x", "Params": {"a": [1, {"b": 2}]}}, "StatusMessage": "late"})");
}

TEST(Request, EchoAndLogTextMaskSecretsAtAnyDepthAndNothingElse) {
    EchoSetting echo(true);
    // Masking goes by the exact key, at any depth. "tokens" is a different key and stays, and the
    // list element "password" stays because it is a value, not a key.
    const Json command = parse(R"({"Request": "setNewPassword", "token": "abc", "password": "top",
        "Params": {"oldPassword": "o", "newPassword": "n", "newPassword2": "n", "password": "p",
                   "keyFile": "k", "file": "AAAA", "device": "it's", "nested": {"password": "deep"},
                   "list": [{"X-Quorral-Forward": "f"}, "password"]},
        "other": {"token": "t", "tokens": "kept"}})");
    Request request(command);
    const Json reply = Json::parse(request.get_response_to_send());
    EXPECT_EQ(reply["Echo"], parse(R"({"Request": "setNewPassword", "token": "*****", "password": "*****",
        "Params": {"oldPassword": "*****", "newPassword": "*****", "newPassword2": "*****", "password": "*****",
                   "keyFile": "*****", "file": "AAAA", "device": "it's", "nested": {"password": "*****"},
                   "list": [{"X-Quorral-Forward": "*****"}, "password"]},
        "other": {"token": "*****", "tokens": "kept"}})"));
    // The masks go into the echo only; the command keeps its real values for the code that acts on
    // it.
    EXPECT_EQ(request.command(), command);

    // The log differs from the echo in "file", which is shown by its length: "AAAA" becomes '4
    // bytes'.
    EXPECT_EQ(request.logText(),
              "{'Request': 'setNewPassword', 'token': '*****', 'password': '*****', 'Params': {'oldPassword': "
              "'*****', 'newPassword': '*****', 'newPassword2': '*****', 'password': '*****', 'keyFile': '*****', "
              "'file': '4 bytes', 'device': \"it's\", 'nested': {'password': '*****'}, "
              "'list': [{'X-Quorral-Forward': '*****'}, 'password']}, 'other': {'token': '*****', 'tokens': 'kept'}}");
}

TEST(Request, LogTextShowsFileLengthsAndWritesValuesInMapNotation) {
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {R"("h\u00e9llo")", "'5 bytes'"}, {"[1, 2]", "'2 bytes'"}, {R"({"a": 1})", "'1 bytes'"},
        {R"("")", "''"},                  {"7", "7"},              {"true", "True"},
        {"null", "None"},                 {"1.5", "1.5"},
    };
    for (const auto& c : cases) {
        Json command = parse(R"({"Request": "setSetup", "Params": {}})");
        command["Params"]["file"] = Json::parse(c.file);
        EXPECT_EQ(Request(command).logText(), std::string("{'Request': 'setSetup', 'Params': {'file': ") + c.shown + "}}")
            << c.file;
    }
    // A text with both kinds of quote stays in single quotes and has its own single quote escaped.
    // One with only a single quote, such as "it's", is put in double quotes instead.
    EXPECT_EQ(Request(parse(R"({"Request": "a\\b\n'\"", "x": false})")).logText(),
              R"({'Request': 'a\\b\n\'"', 'x': False})");
}

TEST(Request, HeadersAreTakenOneByOneAndAFileReplyReplacesThem) {
    Request json(parse(R"({"Request": "x"})"));
    EXPECT_EQ(allHeaders(json),
              (std::vector<std::string>{"Content-type: application/json", "Access-Control-Allow-Origin: *"}));
    EXPECT_FALSE(json.getHeader());

    // Quotes, backslashes and control characters are dropped from the name, so it can neither
    // close the quoted value nor start a new header line. Semicolons and spaces stay. Without a
    // name, "file" is used.
    const struct {
        const char* name;
        const char* disposition;
    } cases[] = {
        {nullptr, "attachment; filename=\"file\""},
        {"data.zip", "attachment; filename=\"data.zip\""},
        {"a\"b\\c\r\nSet-Cookie: x\x7f;\tz.txt", "attachment; filename=\"abcSet-Cookie: x;z.txt\""},
    };
    for (const auto& c : cases) {
        Request file(parse(R"({"Request": "downloadFile"})"));
        file.appendFileBytes("early");
        file.setReady();
        // Takes one JSON header first, to show that the set-up brings a full new list rather than
        // adding to what is left.
        file.getHeader();
        if (c.name) {
            file.setResponseFile(c.name);
        } else {
            file.setResponseFile();
        }
        EXPECT_TRUE(file.isFile());
        // A producer that finished before the set-up keeps its mark.
        EXPECT_TRUE(file.isReady());
        EXPECT_EQ(allHeaders(file),
                  (std::vector<std::string>{"Content-Type: text/plain", std::string("Content-Disposition: ") + c.disposition,
                                            "Cache-Control: no-cache", "Connection: close",
                                            "Access-Control-Allow-Origin: *"}));
        ASSERT_EQ(file.fileChunkCount(), 1u);
        EXPECT_EQ(*file.fileChunk(0), "early");
    }
}

TEST(Request, AChunkTakenForSendingIsNoLongerHeld) {
    Request file(parse(R"({"Request": "downloadFile"})"));
    file.appendFileBytes("one");
    file.appendFileBytes("two");
    const auto taken = file.takeFileChunk(0);
    EXPECT_EQ(*taken, "one");
    // The request has let go of its own reference, so the caller is the sole owner. The emptied
    // slot still counts, which keeps index 1 valid for the second chunk.
    EXPECT_EQ(taken.use_count(), 1);
    EXPECT_EQ(file.fileChunk(0), nullptr);
    EXPECT_EQ(file.fileChunkCount(), 2u);
    EXPECT_EQ(*file.takeFileChunk(1), "two");
}

TEST(Request, AFileReplyIsMarkedReadyWhicheverWayItsProducerStops) {
    CapturedLog log;
    WorkerThreads workers;
    auto failing = Request::create(parse(R"({"Request": "downloadFile"})"));
    failing->setResponseFile("f");
    // The exception ends the producer but does not escape the worker: it is logged, the bytes
    // appended before it stay, and the reply is marked ready so that the loop below can end.
    startFileProducer(workers, failing, [](Request& request) {
        request.appendFileBytes("part");
        throw std::runtime_error("link lost");
    });
    while (!failing->isReady()) failing->waitForFileBytes(failing->fileChunkCount(), std::chrono::milliseconds(100));
    ASSERT_EQ(failing->fileChunkCount(), 1u);
    EXPECT_EQ(*failing->fileChunk(0), "part");
    // The log line is written before the mark is set.
    EXPECT_TRUE(log.contains("ERROR - Error producing file reply: link lost"));

    // A callback that is dropped without ever being called.
    auto dropped = Request::create(parse(R"({"Request": "downloadFile"})"));
    dropped->setResponseFile("f");
    {
        // The guard lives inside the callback, so destroying the callback and its copy at the end
        // of this block is enough to mark the reply ready. The body never runs, hence no chunks.
        std::function<void()> callback = [guard = FileReplyGuard(dropped)] { guard.request().appendFileBytes("x"); };
        auto copy = callback;
    }
    EXPECT_TRUE(dropped->isReady());
    EXPECT_EQ(dropped->fileChunkCount(), 0u);
}

TEST(Request, StoppingItsWorkersAbandonsAFileReplyUnderWayAndWaitsForItsProducer) {
    WorkerThreads workers;
    auto endless = Request::create(parse(R"({"Request": "downloadFile"})"));
    endless->setResponseFile("f");
    std::atomic<bool> ended{false};
    ASSERT_TRUE(startFileProducer(workers, endless, [&ended](Request& request) {
        request.appendFileBytes("first");
        // A file still being recorded: only the reply's stop ends it.
        sleepUnlessStopped(request.fileStopToken(), std::chrono::minutes(5));
        ended = true;
    }));
    // Returns once there are more than 0 chunks, or after 20 seconds, so the stop below meets a
    // producer that is already under way.
    endless->waitForFileBytes(0, std::chrono::seconds(20));
    ASSERT_EQ(endless->fileChunkCount(), 1u);
    // Stopping triggers the reply's stop token, which cuts the five-minute sleep short, and
    // returns only after the producer has finished. The flag can therefore be checked straight
    // away.
    workers.stop();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(endless->fileAbandoned());
    EXPECT_TRUE(endless->isReady());

    // A stopped set starts no producer; the reply is marked ready as it is.
    auto late = Request::create(parse(R"({"Request": "downloadFile"})"));
    late->setResponseFile("f");
    // The refusal is reported by the return value and the producer is not run, so there are no
    // chunks. The ready mark is still set, so a reader does not wait for bytes that cannot come.
    EXPECT_FALSE(startFileProducer(workers, late, [](Request& request) { request.appendFileBytes("x"); }));
    EXPECT_TRUE(late->isReady());
    EXPECT_EQ(late->fileChunkCount(), 0u);
}
