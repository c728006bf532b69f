/*
 * Pins down what the session store promises its callers by running it on a real folder tree. The
 * fixture tests plant folders and manifests below root_, set dates relative to the clock in now_,
 * call the store, and then compare both the answer and what is left on disk. Refusals are read as
 * a StoreKind through storeErrorOf, while file system failures surface as std::system_error and an
 * undecodable manifest as SessionManifestError. The order inside a test matters, since later
 * checks often build on the sessions that earlier steps left or removed.
 */
#include "StoreFixture.hpp"

#include <cmath>
#include <limits>

namespace wexi {
namespace {

using namespace testing_support;

using SessionStore = StoreTest;

TEST_F(SessionStore, RootIsCreatedWithPrivateFoldersAndStoredResolved) {
    fs::create_directories(base_ / "shared");
    // The mode is set outright because the one given at creation depends on the umask. Being wider
    // than 0700, it would reveal a store that tightened folders it did not make.
    fs::permissions(base_ / "shared", fs::perms(0755));
    fs::create_directory_symlink(base_ / "shared", base_ / "via-link");

    // The path passes through a link and a "." and ends in two folders that don't exist yet. The
    // store has to create both and report the resolved place, without the link in it.
    const SessionArtifactStore linked(base_ / "via-link" / "." / "a" / "b");
    EXPECT_EQ(linked.rootDirectory(), fs::canonical(base_ / "shared" / "a" / "b"));
    EXPECT_EQ(modeOf(base_ / "shared"), 0755u); // existing folders are left as they are
    // The folder in between is as private as the last one; creating parents with the default mode
    // would leave it open to others.
    EXPECT_EQ(modeOf(base_ / "shared" / "a"), 0700u);
    EXPECT_EQ(modeOf(base_ / "shared" / "a" / "b"), 0700u);

    SessionArtifactStore& rooted = store();
    rooted.createSession("s1");
    EXPECT_TRUE(fs::is_directory(root_ / "s1"));

    // A relative root is taken from the working folder.
    const fs::path relative = fs::relative(base_ / "rel", fs::current_path());
    // An absolute path here would only repeat the case above, so the test stops if the conversion
    // didn't give a relative one.
    ASSERT_TRUE(relative.is_relative());
    const SessionArtifactStore relativeStore(relative);
    EXPECT_EQ(relativeStore.rootDirectory(), fs::canonical(base_ / "rel"));

    // A root that cannot be created fails with the file system's error.
    writeAll(base_ / "file", "x");
    // A plain file stands where a parent folder is needed, so no folder can be made below it.
    EXPECT_THROW(SessionArtifactStore(base_ / "file" / "root"), std::system_error);
    // So does a root whose place a file already takes, directly or through a link.
    EXPECT_THROW(SessionArtifactStore(base_ / "file"), std::system_error);
    fs::create_symlink(base_ / "file", base_ / "file-link");
    EXPECT_THROW(SessionArtifactStore(base_ / "file-link"), std::system_error);
}

TEST_F(SessionStore, LiveNeedsANonEmptyRootVariable) {
    // No variables, an empty value, and HOME alone: an empty root counts as unset, and the home
    // folder is not used as a fallback.
    for (const SessionArtifactStore::Environment& environment :
         std::vector<SessionArtifactStore::Environment>{
             {}, {{"WEXI_SESSION_ROOT", ""}}, {{"HOME", base_.native()}}}) {
        // A root that isn't configured has no kind of its own; callers see the one used for
        // escaping paths.
        EXPECT_EQ(storeErrorOf([&] { SessionArtifactStore::live(environment); }),
                  StoreKind::pathEscapesSessionRoot);
    }
    const auto live =
        SessionArtifactStore::live({{"WEXI_SESSION_ROOT", (base_ / "live").native()}});
    // Stops before the pointer is used below.
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->rootDirectory(), fs::canonical(base_ / "live"));
    EXPECT_EQ(modeOf(base_ / "live"), 0700u);
}

TEST_F(SessionStore, SessionIdRule) {
    const std::string allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-";
    // The shortest and longest accepted lengths, 1 and 256, plus one id that uses every permitted
    // character. The refused list below starts with the lengths just outside, 0 and 257.
    for (const std::string& id : {std::string("a"), std::string(256, 'x'), allowed}) {
        EXPECT_EQ(store().sessionDirectory(id), root_ / id);
    }
    // The id with a NUL is built with an explicit length of 3. From the literal alone it would end
    // at the NUL and become "a", which is valid. The accented letter is two bytes in UTF-8, both
    // outside the permitted set.
    for (const std::string& id :
         {std::string(), std::string(257, 'x'), std::string("a/b"), std::string("a b"),
          std::string("caf\xC3\xA9"), std::string("a\0b", 3), std::string("a\\b")}) {
        EXPECT_EQ(storeErrorOf([&] { store().sessionDirectory(id); }), StoreKind::invalidSessionId)
            << id;
        EXPECT_EQ(storeErrorOf([&] { store().createSession(id); }), StoreKind::invalidSessionId);
    }
    // Both consist of permitted characters, so the character rule lets them through. As paths they
    // name the root itself and its parent, which is why they get the other kind.
    for (const std::string id : {".", ".."}) {
        EXPECT_EQ(storeErrorOf([&] { store().sessionDirectory(id); }),
                  StoreKind::pathEscapesSessionRoot);
        EXPECT_EQ(storeErrorOf([&] { store().createSession(id); }),
                  StoreKind::pathEscapesSessionRoot);
    }
}

TEST_F(SessionStore, CreateSessionWritesAPrivatePreparingManifest) {
    // The 700 ms separate what is kept in memory from what is written: the returned manifest still
    // has them, while the file and the manifest loaded from it stop at 09:15:02.
    now_ = at(2026, 3, 1, 9, 15, 2) + 700ms;
    const SessionManifest created = store().createSession("s1");
    EXPECT_EQ(created.phase, Phase::preparing);
    EXPECT_EQ(created.createdAt(), now_);
    EXPECT_EQ(created.updatedAt, now_);
    EXPECT_EQ(modeOf(root_ / "s1"), 0700u);
    EXPECT_EQ(modeOf(root_ / "s1" / "session.json"), 0600u);
    // The exact bytes are fixed: keys in alphabetical order, no spaces, and fields without a value
    // left out instead of written as null.
    EXPECT_EQ(readAll(root_ / "s1" / "session.json"),
              R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing","schemaVersion":1,)"
              R"("sessionId":"s1","updatedAt":"2026-03-01T09:15:02Z"})");
    const SessionManifest loaded = store().load("s1");
    EXPECT_EQ(loaded.createdAt(), at(2026, 3, 1, 9, 15, 2));

    // A given date is used for both stamps, so the clock has no part in this manifest.
    const SessionManifest given = store().createSession("s2", at(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(given.createdAt(), at(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(given.updatedAt, at(2020, 1, 2, 3, 4, 5));

    // A second creation with one id is refused and leaves the first untouched.
    const std::string before = readAll(root_ / "s1" / "session.json");
    // The clock moves on so that a second write would carry another date. With the time unchanged,
    // a rewritten manifest could have the same bytes and go unnoticed.
    now_ += 1h;
    EXPECT_EQ(storeErrorOf([&] { store().createSession("s1"); }), StoreKind::invalidSessionId);
    EXPECT_EQ(readAll(root_ / "s1" / "session.json"), before);
    EXPECT_EQ(entriesOf(root_), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(SessionStore, SaveAndLoadRoundTripEveryField) {
    SessionManifest manifest = store().createSession("s1");
    manifest.phase = Phase::artifactsReady;
    // save writes the caller's date as it is and doesn't stamp its own, or the loaded manifest
    // would differ.
    manifest.updatedAt = now_ + 5s;
    manifest.rawVideoPath = "raw-video.mp4";
    manifest.systemAudioPath = "system.caf";
    // None of the named files exists, so a save judges the form of the paths and not whether
    // anything is there yet.
    manifest.microphoneAudioPath = "nested/microphone-0F8D2C4E-1A3B-4C5D-8E9F-0A1B2C3D4E5F.caf";
    manifest.videoStartTimeSeconds = 1234.567891;
    manifest.systemAudioStartTimeSeconds = 1234.5;
    // A negative start time is accepted; the values that a save refuses are the ones that aren't
    // finite.
    manifest.microphoneAudioStartTimeSeconds = -0.25;
    manifest.embeddedAudio = true;
    store().save(manifest);
    EXPECT_EQ(store().load("s1"), manifest);
    EXPECT_EQ(modeOf(root_ / "s1" / "session.json"), 0600u);
    // Only the manifest: no temporary file is left by the saves.
    EXPECT_EQ(entriesOf(root_ / "s1"), std::vector<std::string>{"session.json"});

    store().markRecoverableFailure("s1");
    const SessionManifest failed = store().load("s1");
    EXPECT_EQ(failed.phase, Phase::recoverableFailure);
    // The failure is stamped from the clock, even though that is five seconds earlier than the
    // date saved before. The artifact fields carry over unchanged.
    EXPECT_EQ(failed.updatedAt, now_);
    EXPECT_EQ(failed.rawVideoPath, manifest.rawVideoPath);
    EXPECT_EQ(storeErrorOf([&] { store().markRecoverableFailure("nope"); }),
              StoreKind::missingManifest);
}

TEST_F(SessionStore, SaveRefusesBadManifestsAndWritesNothing) {
    const SessionManifest good = store().createSession("s1");
    const std::string before = readAll(root_ / "s1" / "session.json");
    // Every variant starts from a fresh copy of the good manifest, so a refusal can only be due to
    // the one change applied to it.
    const auto variant = [&](auto change) {
        SessionManifest manifest = good;
        change(manifest);
        return manifest;
    };
    struct Case {
        const char* name;
        SessionManifest manifest;
        StoreKind kind;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Two groups of path faults are told apart. A path whose form is unusable, such as an empty,
    // absolute or ".." one, is an escape. A well-formed path that clashes with a reserved name or
    // with another field makes the manifest unsupported.
    const Case cases[] = {
        {"parent", variant([](auto& m) { m.rawVideoPath = "../x"; }),
         StoreKind::pathEscapesSessionRoot},
        {"absolute", variant([](auto& m) { m.rawVideoPath = "/tmp/x"; }),
         StoreKind::pathEscapesSessionRoot},
        {"empty", variant([](auto& m) { m.finalRecordingPath = ""; }),
         StoreKind::pathEscapesSessionRoot},
        {"dot", variant([](auto& m) { m.systemAudioPath = "."; }),
         StoreKind::pathEscapesSessionRoot},
        {"inner parent", variant([](auto& m) { m.microphoneAudioPath = "a/../b"; }),
         StoreKind::pathEscapesSessionRoot},
        {"used cut at a NUL", variant([](auto& m) { m.rawVideoPath = std::string("a\0b", 3); }),
         StoreKind::pathEscapesSessionRoot},
        // Names that the store and the finalisation write and delete as their own.
        {"the manifest", variant([](auto& m) { m.systemAudioPath = "session.json"; }),
         StoreKind::unsupportedManifest},
        {"the lock, nested", variant([](auto& m) { m.microphoneAudioPath = "sub/session.lock"; }),
         StoreKind::unsupportedManifest},
        {"a folder under an own name",
         variant([](auto& m) { m.finalRecordingPath = "mixed-audio.m4a/recording.mp4"; }),
         StoreKind::unsupportedManifest},
        {"the pre-mix's journal",
         variant([](auto& m) { m.systemAudioPath = "premixed-audio.caf.packets"; }),
         StoreKind::unsupportedManifest},
        {"a raw file under the final name",
         variant([](auto& m) { m.rawVideoPath = "recording-final.mp4"; }),
         StoreKind::unsupportedManifest},
        // Paths that name one file, or one below another: deleting one takes the other.
        {"the final file as the raw video", variant([](auto& m) {
             // The two differ as text but name one file once the "./" is dropped, so paths have to
             // be normalised before they are compared.
             m.rawVideoPath = "raw-video.mp4";
             m.finalRecordingPath = "./raw-video.mp4";
         }),
         StoreKind::unsupportedManifest},
        {"two side files as one", variant([](auto& m) {
             // The doubled slash is the only difference, so comparing raw strings would miss this
             // pair.
             m.systemAudioPath = "sub//a.caf";
             m.microphoneAudioPath = "sub/a.caf";
         }),
         StoreKind::unsupportedManifest},
        {"a side file below the raw video", variant([](auto& m) {
             // One path would have to be a file and a folder at once, so a prefix made of whole
             // path components counts as a clash too.
             m.rawVideoPath = "media";
             m.systemAudioPath = "media/system.caf";
         }),
         StoreKind::unsupportedManifest},
        {"the final file as a journal", variant([](auto& m) {
             // The final path isn't equal to any other field here. It clashes because it is the
             // microphone path with ".packets" added, a name that is reserved for that file's
             // journal.
             m.microphoneAudioPath = "microphone.caf";
             m.finalRecordingPath = "microphone.caf.packets";
         }),
         StoreKind::unsupportedManifest},
        {"infinite", variant([&](auto& m) { m.videoStartTimeSeconds = inf; }),
         StoreKind::unsupportedManifest},
        {"nan", variant([](auto& m) { m.microphoneAudioStartTimeSeconds = std::nan(""); }),
         StoreKind::unsupportedManifest},
        {"schema", SessionManifest(2, "s1", Phase::preparing, now_, now_),
         StoreKind::unsupportedManifest},
        {"bad id", SessionManifest(1, "s/1", Phase::preparing, now_, now_),
         StoreKind::invalidSessionId},
        {"other", SessionManifest(1, "s2", Phase::preparing, now_, now_),
         StoreKind::missingManifest},
    };
    for (const Case& c : cases) {
        // The kind is compared as well as the refusal, because a manifest turned down for the
        // wrong reason would otherwise pass.
        EXPECT_EQ(storeErrorOf([&] { store().save(c.manifest); }), c.kind) << c.name;
    }
    EXPECT_EQ(readAll(root_ / "s1" / "session.json"), before);
    // No "s2" folder has appeared: saving under an unknown id reports a missing manifest and
    // doesn't create the session.
    EXPECT_EQ(entriesOf(root_), std::vector<std::string>{"s1"});

    // A discarded session stays gone: saving it again creates nothing.
    store().discard("s1");
    // This same manifest was valid before the discard, so the missing folder is the only reason
    // left for the refusal.
    EXPECT_EQ(storeErrorOf([&] { store().save(good); }), StoreKind::missingManifest);
    EXPECT_FALSE(fs::exists(root_ / "s1"));
    EXPECT_EQ(storeErrorOf([&] { store().discard("s1"); }), StoreKind::missingManifest);
}

TEST_F(SessionStore, LoadRefusesWhatItCannotUse) {
    EXPECT_EQ(storeErrorOf([&] { store().load("none"); }), StoreKind::missingManifest);
    // A folder without a manifest gets the same answer as no folder at all.
    fs::create_directory(root_ / "empty");
    EXPECT_EQ(storeErrorOf([&] { store().load("empty"); }), StoreKind::missingManifest);

    // The bytes are written directly because save would turn most of these manifests down.
    const auto plantFile = [&](const std::string& id, const std::string& bytes) {
        writeAll(root_ / id / "session.json", bytes);
    };
    // The manifest is well formed but names "other" while it lies in "moved". A folder that was
    // renamed or copied by hand is therefore not taken for a session.
    plantFile("moved",
              R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing",)"
              R"("schemaVersion":1,"sessionId":"other","updatedAt":"2026-03-01T09:15:02Z"})");
    EXPECT_EQ(storeErrorOf([&] { store().load("moved"); }), StoreKind::unsupportedManifest);
    plantFile("future",
              R"({"createdAt":"2026-03-01T09:15:02Z","phase":"preparing",)"
              R"("schemaVersion":2,"sessionId":"future","updatedAt":"2026-03-01T09:15:02Z"})");
    EXPECT_EQ(storeErrorOf([&] { store().load("future"); }), StoreKind::unsupportedManifest);
    // In JSON "\/" is just another spelling of "/", so the path decodes to "../../x". The check
    // has to run on the decoded value, as a search of the raw text for "../" would find nothing.
    plantFile("escaping", R"({"createdAt":"2026-03-01T09:15:02Z","phase":"capturing",)"
                          R"("rawVideoPath":"..\/..\/x","schemaVersion":1,"sessionId":"escaping",)"
                          R"("updatedAt":"2026-03-01T09:15:02Z"})");
    EXPECT_EQ(storeErrorOf([&] { store().load("escaping"); }), StoreKind::pathEscapesSessionRoot);
    plantFile("torn", R"({"createdAt":"2026-03-01T09:15:02Z","pha)");
    // Text cut off in the middle fails in decoding, and that error reaches the caller with its own
    // type instead of becoming a store error.
    EXPECT_THROW(store().load("torn"), SessionManifestError);
}

TEST_F(SessionStore, ArtifactLocationsStayInsideTheSessionFolder) {
    store().createSession("s1");
    const fs::path folder = root_ / "s1";
    fs::create_directory(folder / "sub");
    writeAll(outside_ / "secret.caf", "secret");
    fs::create_symlink(outside_ / "secret.caf", folder / "link.caf");
    // The target is relative and doesn't exist, but it would lie in the session folder, so a file
    // written through this link stays inside.
    fs::create_symlink("missing-inside.caf", folder / "dangling-in.caf");
    fs::create_symlink(outside_ / "not-there.caf", folder / "dangling-out.caf");
    fs::create_directory_symlink(outside_, folder / "outdir");
    // The link points to itself and can never be resolved. It has to end as a refusal and not as
    // an endless walk or a file system error.
    fs::create_symlink("loop.caf", folder / "loop.caf");
    fs::create_directory_symlink(folder / "sub", folder / "insidedir");

    struct Case {
        std::string path;
        std::optional<fs::path> expected; // absent: refused as escaping
    };
    // Links are resolved for the check only: "insidedir/x.caf" comes back with the link's name in
    // it and not as "sub/x.caf". A ".." is refused by its form, so "sub/../x" fails although it
    // would end up inside the folder.
    const Case cases[] = {
        {"sub/name.caf", folder / "sub" / "name.caf"},
        {"./raw-video.mp4", folder / "raw-video.mp4"},
        {"sub//x.caf", folder / "sub" / "x.caf"},
        {"insidedir/x.caf", folder / "insidedir" / "x.caf"},
        {"dangling-in.caf", folder / "dangling-in.caf"},
        {"link.caf", std::nullopt},
        {"outdir/new.caf", std::nullopt},   // does not exist, but a writer would land outside
        {"dangling-out.caf", std::nullopt}, // likewise through a dangling link
        {"loop.caf", std::nullopt},
        {"", std::nullopt},
        {"/tmp/x", std::nullopt},
        {"../x", std::nullopt},
        {"sub/../x", std::nullopt},
        {".", std::nullopt},
        {"./", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.expected) {
            EXPECT_EQ(store().artifactURL(c.path, "s1"), *c.expected);
        } else {
            EXPECT_EQ(storeErrorOf([&] { store().artifactURL(c.path, "s1"); }),
                      StoreKind::pathEscapesSessionRoot);
        }
    }
    writeAll(folder / "sub" / "name.caf", "x");
    // The answer is the same as before the file existed, so a caller can ask for a location first
    // and write to it later.
    EXPECT_EQ(store().artifactURL("sub/name.caf", "s1"), folder / "sub" / "name.caf");
    // A session folder that does not exist yet still gets its locations.
    EXPECT_EQ(store().artifactURL("raw-video.mp4", "later"), root_ / "later" / "raw-video.mp4");
    EXPECT_EQ(storeErrorOf([&] { store().artifactURL("x", ".."); }),
              StoreKind::pathEscapesSessionRoot);
    EXPECT_EQ(storeErrorOf([&] { store().artifactURL("x", "a b"); }), StoreKind::invalidSessionId);
}

TEST_F(SessionStore, ListsFinalizableAndCompletedSessionsNewestFirst) {
    // Fractions are gone after the round trip, so a and b tie and go by id.
    plant("b", Phase::recoverableFailure, now_ - 1h + 300ms);
    SessionManifest a = plant("a", Phase::artifactsReady, now_ - 1h + 700ms);
    a.systemAudioPath = "system.caf"; // named, with a start time, but gone: still listed
    a.systemAudioStartTimeSeconds = 100.0;
    store().save(a);
    plant("c", Phase::completed, now_);
    // Left in the finalizing phase for two days, it is still offered: an interrupted finalisation
    // counts as one that can be tried again.
    plant("old", Phase::finalizing, now_ - 48h);
    // The sessions dated an hour ahead are the ones that must not be listed. If the filter let one
    // through, it would come first and be plain to see.
    plant("e", Phase::capturing, now_ + 1h);
    plant("p", Phase::preparing, now_ + 1h);
    plant("d", Phase::completed, now_ + 1h);
    // A completed session is listed only while its final recording is there.
    fs::remove(root_ / "d" / "recording-final.mp4");
    plant("g", Phase::finalizing, now_ + 1h);
    // Without the raw video there is nothing left to finalise, whatever the phase says.
    fs::remove(root_ / "g" / "raw-video.mp4");
    SessionManifest f = plant("f", Phase::artifactsReady, now_ + 1h);
    // The video file is still there, but without its start time the session isn't offered either.
    // A missing audio file, as in "a", does no such harm.
    f.videoStartTimeSeconds.reset();
    store().save(f);
    // An unreadable manifest drops its own session and doesn't make the whole listing fail.
    writeAll(root_ / "torn" / "session.json", "{");
    // Entries that are not session folders: hidden, plain file, a name breaking the id rule.
    plant(".hidden", Phase::artifactsReady, now_ + 2h);
    writeAll(root_ / "plainfile", "x");
    fs::create_directory(root_ / "with space");

    const auto sessions = store().recoverableSessions();
    std::vector<std::string> ids;
    for (const auto& session : sessions) {
        ids.push_back(session.sessionId);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "old"}));
    // Stops here on a wrong count, since the entries are indexed below.
    ASSERT_EQ(sessions.size(), 4u);
    // The first date is an hour before the one given to plant, which sets the time of the last
    // update. A completed session also carries its final file and two figures, all of which stay
    // empty for a finalizable one.
    EXPECT_EQ(sessions[0],
              (RecoverableSession{"c", RecoverableSession::Kind::completed, now_ - 1h, now_,
                                  root_ / "c" / "recording-final.mp4", 12346, 5}));
    EXPECT_EQ(sessions[1],
              (RecoverableSession{"a", RecoverableSession::Kind::finalizable, now_ - 2h, now_ - 1h,
                                  std::nullopt, std::nullopt, std::nullopt}));
    // This is "b", planted as a recoverable failure: a failed session and one with its artifacts
    // ready are reported as the same kind.
    EXPECT_EQ(rawValue(sessions[2].kind), "finalizable");
}

TEST_F(SessionStore, SweepRemovesOldSessionsByTheirKind) {
    const WallTime olderThan = now_ - 24h; // what "recovery.list" passes
    // The pair lies an hour to either side of the 24-hour limit, which applies to sessions that
    // can't be recovered.
    plant("unrecoverable25h", Phase::capturing, now_ - 25h);
    plant("unrecoverable23h", Phase::capturing, now_ - 23h);
    plant("atCutoff", Phase::preparing, olderThan); // strict comparison: stays
    // Recoverable sessions get 30 days on top of the 24 hours, so the limit is 31 days. This one
    // stays, the one of 32 days goes, and the next lies exactly on the limit and stays.
    plant("finalizable30d", Phase::artifactsReady, now_ - 30 * 24h);
    plant("finalizable32d", Phase::recoverableFailure, now_ - 32 * 24h);
    plant("finalizableAtCutoff", Phase::artifactsReady, olderThan - 30 * 24h);
    plant("completed2d", Phase::completed, now_ - 48h);
    plant("completedGone", Phase::completed, now_ - 25h);
    // Without its final recording a completed session falls back to the 24-hour limit, so 25 hours
    // are enough to remove it, while "completed2d" stays at 48.
    fs::remove(root_ / "completedGone" / "recording-final.mp4");
    // Starts that ended before their first manifest, known by the service's form of id.
    const std::string noManifest2d = "session_0123456789ABCDEF0123456789ABCDEF";
    const std::string noManifestFresh = "session_FEDCBA9876543210FEDCBA9876543210";
    fs::create_directory(root_ / noManifest2d);
    setModificationDate(root_ / noManifest2d, now_ - 48h);
    fs::create_directory(root_ / noManifestFresh);
    setModificationDate(root_ / noManifestFresh, now_ - 1h);
    writeAll(root_ / "torn" / "session.json", "{");
    // The date is set after the manifest is written, since adding a file to a folder renews its
    // modification date. An unreadable manifest gives no date, so the folder's 30 hours count.
    setModificationDate(root_ / "torn", now_ - 30h);
    // Not sessions, however old: a folder of the user's with a valid id among them.
    fs::create_directory(root_ / ".hidden");
    fs::create_directory(root_ / "with space");
    writeAll(root_ / "plainfile", "x");
    writeAll(root_ / "userFolder" / "holiday.mp4", "x");
    // 400 days is past every limit, so only the rule about what counts as a session can keep
    // these. "userFolder" has a valid id but neither a manifest nor the generated form of name.
    for (const char* name : {".hidden", "with space", "plainfile", "userFolder"}) {
        setModificationDate(root_ / name, now_ - 400 * 24h);
    }

    // The removed ids come back in alphabetical order, not by age or by kind.
    EXPECT_EQ(store().sweepUnrecoverable(olderThan),
              (std::vector<std::string>{"completedGone", "finalizable32d", noManifest2d, "torn",
                                        "unrecoverable25h"}));
    EXPECT_EQ(entriesOf(root_),
              (std::vector<std::string>{".hidden", "atCutoff", "completed2d", "finalizable30d",
                                        "finalizableAtCutoff", "plainfile", noManifestFresh,
                                        "unrecoverable23h", "userFolder", "with space"}));
    EXPECT_TRUE(fs::exists(root_ / "userFolder" / "holiday.mp4"));

    // An explicit cut-off for recoverable sessions replaces the 30 extra days.
    EXPECT_EQ(store().sweepUnrecoverable(olderThan, now_ - 40h),
              (std::vector<std::string>{"completed2d", "finalizable30d", "finalizableAtCutoff"}));
    // Repeating the sweep finds nothing, so the ids reported before were really removed.
    EXPECT_TRUE(store().sweepUnrecoverable(olderThan, now_ - 40h).empty());
}

TEST(SessionArtifactStoreError, ShowsItsCaseAndComparesThePayload) {
    using Error = SessionArtifactStoreError;
    EXPECT_STREQ(Error(StoreKind::pathEscapesSessionRoot).what(), "pathEscapesSessionRoot");
    // The byte count is part of the text, so a log line shows how much space was missing.
    EXPECT_STREQ(Error::insufficientDiskSpace(150'000'000).what(),
                 "insufficientDiskSpace(150000000)");
    EXPECT_EQ(Error::insufficientDiskSpace(5), Error::insufficientDiskSpace(5));
    // Equal kinds with different amounts are different errors, so comparing the kind alone would
    // not be enough.
    EXPECT_FALSE(Error::insufficientDiskSpace(5) == Error::insufficientDiskSpace(6));
    EXPECT_EQ(Error::insufficientDiskSpace(5).missingBytes(), 5);
    EXPECT_FALSE(Error(StoreKind::missingManifest) == Error(StoreKind::artifactMissing));
}

TEST_F(SessionStore, ListingAndSweepFailWhenTheRootIsGone) {
    plant("a", Phase::artifactsReady, now_);
    // The root goes away after the store has used it, so this is a loss during operation and not a
    // failed start.
    fs::remove_all(root_);
    // An empty list would look like "no sessions" and hide the loss of the whole folder, so the
    // error has to reach the caller.
    EXPECT_THROW(store().recoverableSessions(), std::system_error);
    EXPECT_THROW(store().sweepUnrecoverable(now_), std::system_error);
    // Asking for one session gives the usual answer for an unknown id; the lost root isn't told
    // apart from a lost session here.
    EXPECT_EQ(storeErrorOf([&] { store().load("a"); }), StoreKind::missingManifest);
}

} // namespace
} // namespace wexi
