// The package record: its text and parser (the digest lines as sha256sum
// writes them), reading and writing it in a version directory, and the
// check of installed files against it.
#include "kvtest.h"

#include "internal/fd.h"
#include "internal/layout.h"
#include "internal/pkgrecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kvtest::write_file;

// SHA-256 of the three bytes "abc" and, below, of an empty file; DigestOfKnownContent holds
// digest_fd to both, and later tests use them as the digest of files with that content.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// A digest in form only, 64 lower-case hex digits, for tests that parse records and never open the
// file named.
const std::string kHex = std::string(64, 'a');

// O_DIRECTORY makes the open fail on anything but a directory. The returned object owns the
// descriptor, so callers keep it in a variable for as long as they use v.get().
kv::UniqueFd open_dir(const std::string& path) {
    return kv::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Uses EXPECT because an ASSERT cannot return from a function that yields a value: after a failure
// the test goes on with whatever hex holds.
std::string digest_of(const std::string& path) {
    kv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string hex;
    EXPECT_EQ(kv::digest_fd(fd.get(), hex), 0) << path;
    return hex;
}

// What a shell command prints, run in dir.
std::string output_of(const std::string& dir, const std::string& cmd) {
    std::string out;
    // The single quotes keep spaces in dir from splitting it, so dir itself must contain no single
    // quote. After a failed cd the && skips cmd, and the nonzero status is caught at pclose. Only
    // standard output is captured.
    FILE* p = ::popen(("cd '" + dir + "' && " + cmd).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // Appends by count, not as a C string, so every byte of the output is kept; a read of 0 ends
    // the loop.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
}

TEST(PkgRecord, DigestOfKnownContent) {
    kvtest::TempDir tmp;
    write_file(tmp / "abc", "abc");
    write_file(tmp / "empty", "");
    EXPECT_EQ(digest_of(tmp / "abc"), kAbc);
    EXPECT_EQ(digest_of(tmp / "empty"), kEmpty);
    // Longer than one read buffer (64 KiB), so that the reads are chained.
    const std::string big(200000, 'q');
    // 200000 bytes are three full buffers of 65536 and a rest of 3392, so both the chaining and a
    // partly filled last buffer count towards the digest.
    write_file(tmp / "big", big);
    // The command runs inside the directory so that sha256sum prints the bare name: digest, two
    // spaces, name, newline.
    EXPECT_EQ(output_of(tmp.path(), "sha256sum big"), digest_of(tmp / "big") + "  big\n");
}

// The digest list is sha256sum's own output: the escaped names too, so that
// `sha256sum -c` could check a version directory against it.
TEST(PkgRecord, TextRoundTripsAndItsDigestLinesAreSha256sums) {
    kvtest::TempDir tmp;
    kv::PkgRecord rec;
    // The manifest ends in a line that looks like the heading of the digest list. The parser can
    // only get it back whole by trusting the byte count, not by searching for "sha256".
    rec.manifest = "PKG_NAME = \"foo\";\n# no newline at the end, and a line \"sha256\":\nsha256";
    // Backslash, newline and carriage return are what sha256sum escapes, marking the line with a
    // leading backslash. The last name holds the separator itself, so the path must start after
    // the first two spaces and not the last.
    for (const std::string name : {"plain", "back\\slash", "new\nline", "carriage\rreturn", "two  spaces"}) {
        write_file(tmp / name, "content of " + name);
        rec.files.push_back({name, digest_of(tmp / name)});
    }
    // Byte order, to match the order in which the shell expands * under LC_ALL=C for the
    // comparison at the end.
    std::sort(rec.files.begin(), rec.files.end(),
              [](const kv::FileDigest& a, const kv::FileDigest& b) { return a.path < b.path; });
    const std::string text = kv::record_text(rec);

    kv::PkgRecord back;
    ASSERT_EQ(kv::parse_record(text, back), 0);
    EXPECT_EQ(back.manifest, rec.manifest);
    ASSERT_EQ(back.files.size(), rec.files.size());
    for (size_t i = 0; i < rec.files.size(); ++i) {
        EXPECT_EQ(back.files[i].path, rec.files[i].path);
        EXPECT_EQ(back.files[i].hex, rec.files[i].hex);
    }

    // The count covers the manifest's own bytes; the newline between it and the "sha256" heading
    // is not included.
    const std::string head =
        "korvel-pkg 1\nmanifest " + std::to_string(rec.manifest.size()) + "\n" + rec.manifest + "\nsha256\n";
    // Has to be an ASSERT: it proves that text is at least as long as head, without which the
    // substr below could throw.
    ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_EQ(text.substr(head.size()), output_of(tmp.path(), "export LC_ALL=C; sha256sum *"));
}

TEST(PkgRecord, EmptyRecordRoundTrips) {
    kv::PkgRecord back;
    // An entry from earlier use of the object, which a successful parse must clear and not append
    // to.
    back.files.push_back({"stale", kHex});
    ASSERT_EQ(kv::parse_record(kv::record_text(kv::PkgRecord()), back), 0);
    EXPECT_EQ(back.manifest, "");
    EXPECT_TRUE(back.files.empty());
}

TEST(PkgRecord, DamagedTextIsNoRecord) {
    const std::string ok = "korvel-pkg 1\nmanifest 3\nabc\nsha256\n";
    const std::string line = kHex + "  f\n";
    // The undamaged text parses, so each refusal below is due to the one change made in its case.
    ASSERT_EQ(
        [&] {
            kv::PkgRecord r;
            return kv::parse_record(ok + line, r);
        }(),
        0);
    // The manifest is "abc", length 3. With length 2 the byte after it is "c" and not the newline;
    // with 4 the newline is swallowed and "s" follows. In "unknown escape" the path holds a
    // backslash and a "t", not a tab.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"other magic", "korvel-pkg 2\nmanifest 3\nabc\nsha256\n"},
        {"no length", "korvel-pkg 1\nmanifest \nabc\nsha256\n"},
        {"length with a sign", "korvel-pkg 1\nmanifest +3\nabc\nsha256\n"},
        {"length past the end", "korvel-pkg 1\nmanifest 300\nabc\nsha256\n"},
        {"length too short", "korvel-pkg 1\nmanifest 2\nabc\nsha256\n"},
        {"length too long", "korvel-pkg 1\nmanifest 4\nabc\nsha256\n"},
        {"no digest list", "korvel-pkg 1\nmanifest 3\nabc\n"},
        {"cut in the magic", "korvel-pkg"},
        {"last line cut", ok + kHex + "  f"},
        {"upper-case digest", ok + std::string(64, 'A') + "  f\n"},
        {"short digest", ok + std::string(63, 'a') + "  f\n"},
        {"one space", ok + kHex + " f\n"},
        {"no path", ok + kHex + "  \n"},
        {"absolute path", ok + kHex + "  /etc/passwd\n"},
        {"dot-dot path", ok + kHex + "  a/../../b\n"},
        {"dot path", ok + kHex + "  ./a\n"},
        {"doubled slash", ok + kHex + "  a//b\n"},
        {"unknown escape", ok + "\\" + kHex + "  a\\tb\n"},
        {"escape at the end", ok + "\\" + kHex + "  a\\\n"},
        {"blank line", ok + line + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kv::PkgRecord r;
        EXPECT_EQ(kv::parse_record(c.text, r), -EBADMSG);
        EXPECT_TRUE(r.files.empty() && r.manifest.empty()) << "nothing of a damaged record is kept";
    }
}

TEST(PkgRecord, WrittenOnceReadBackNeverThroughALink) {
    kvtest::TempDir tmp;
    const kv::UniqueFd v = open_dir(tmp.path());
    kv::PkgRecord rec{"PKG_NAME = \"foo\";\n", {{"bin/foo", kAbc}}};
    kv::PkgRecord back;
    // No record gives -ENOENT, distinct from the -EBADMSG of one that is there but unusable.
    EXPECT_EQ(kv::read_record(v.get(), back), -ENOENT) << "a version from before records";
    ASSERT_EQ(kv::write_record(v.get(), rec, 0640), 0);
    ASSERT_EQ(kv::read_record(v.get(), back), 0);
    EXPECT_EQ(back.manifest, rec.manifest);
    ASSERT_EQ(back.files.size(), 1u);
    EXPECT_EQ(back.files[0].path, "bin/foo");
    EXPECT_EQ(kv::write_record(v.get(), rec, 0640), -EEXIST) << "an existing record is never written into";

    // A link in the record's place is neither read nor written through.
    kvtest::TempDir other;
    write_file(other / "real", kv::record_text(rec));
    const kv::UniqueFd o = open_dir(other.path());
    ASSERT_EQ(::symlink((other / "real").c_str(), (other / kv::layout::kRecordName).c_str()), 0);
    // A link is refused although its target is a well-formed record, with the same error as
    // damaged text.
    EXPECT_EQ(kv::read_record(o.get(), back), -EBADMSG);
    EXPECT_EQ(kv::write_record(o.get(), rec, 0644), -EEXIST);
    EXPECT_EQ(kvtest::read_file(other / "real"), kv::record_text(rec));
    // So is a directory, or a FIFO (which must not block the reader).
    kvtest::TempDir third;
    const kv::UniqueFd t = open_dir(third.path());
    ASSERT_EQ(::mkfifo((third / kv::layout::kRecordName).c_str(), 0644), 0);
    EXPECT_EQ(kv::read_record(t.get(), back), -EBADMSG);
}

// The manifest alone: the digest lines stay unread, whatever the size of
// the manifest against the first read, and a record cut inside its manifest
// is no record.
TEST(PkgRecord, ManifestAloneLeavesTheDigestsUnread) {
    // The header adds to these sizes: for 4090 its two lines take 13 and 14 bytes, so the manifest
    // ends at byte 4117, past 4096 though its own size is below.
    for (const size_t size : {size_t{20}, size_t{4090}, size_t{5000}, size_t{100000}}) {
        SCOPED_TRACE("manifest of " + std::to_string(size) + " bytes");
        kvtest::TempDir tmp;
        const kv::UniqueFd v = open_dir(tmp.path());
        kv::PkgRecord rec{std::string(size, 'm'), {{"bin/foo", kAbc}, {"lib/x", kAbc}}};
        ASSERT_EQ(kv::write_record(v.get(), rec, 0644), 0);
        kv::PkgRecord back;
        ASSERT_EQ(kv::read_record(v.get(), back, false), 0);
        EXPECT_EQ(back.manifest, rec.manifest);
        EXPECT_TRUE(back.files.empty());
        const std::string text = kv::record_text(rec);
        // The manifest is all "m", so the first "sha256\n" is the heading. Two bytes before it go
        // as well, the separating newline and the manifest's last byte: of 20 bytes announced, 19
        // are left.
        const std::string cut = text.substr(0, text.find("sha256\n") - 2);
        // write_record refuses an existing record, so the cut one is put in place by hand.
        ASSERT_EQ(::unlinkat(v.get(), kv::layout::kRecordName, 0), 0);
        write_file(tmp / kv::layout::kRecordName, cut);
        EXPECT_EQ(kv::read_record(v.get(), back, false), -EBADMSG);
        EXPECT_EQ(kv::read_record(v.get(), back), -EBADMSG);
    }
}

// Each file of the record as it is found: reached without following a link
// on the way or at its end, and no regular file counts as missing.
TEST(PkgRecord, CheckFindsModifiedAndMissingFilesWithoutFollowingLinks) {
    kvtest::TempDir tmp;
    const std::string v = tmp / "v";
    kvtest::mkdirs(v + "/bin");
    kvtest::mkdirs(v + "/real");
    kvtest::mkdirs(v + "/d");
    write_file(v + "/bin/same", "abc");
    // As long as "abc", so the size cannot give the change away, only the digest.
    write_file(v + "/bin/changed", "abd");
    write_file(v + "/bin/empty", "");
    // This file and target below hold the recorded content, so a check that followed via or
    // bin/link would find nothing wrong and the expected "missing" would not appear.
    write_file(v + "/real/f", "abc");
    write_file(v + "/target", "abc");
    ASSERT_EQ(::symlink("real", (v + "/via").c_str()), 0);         // a link on the way
    ASSERT_EQ(::symlink("target", (v + "/bin/link").c_str()), 0);  // a link at the end
    ASSERT_EQ(::symlink("/nonexistent", (v + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((v + "/fifo").c_str(), 0644), 0);
    write_file(v + "/new\nline", "abd");
    // real/f and target are on disk but not listed here, and no problem is expected for them: the
    // check goes by the record, not by the directory. target/f has a regular file where a
    // directory is needed.
    const kv::PkgRecord rec{"",
                            {
                                {"bin/changed", kAbc},
                                {"bin/empty", kEmpty},
                                {"bin/gone", kAbc},
                                {"bin/link", kAbc},
                                {"bin/same", kAbc},
                                {"d", kAbc},
                                {"dangling", kAbc},
                                {"fifo", kAbc},
                                {"new\nline", kAbc},
                                {"nodir/f", kAbc},
                                {"target/f", kAbc},
                                {"via/f", kAbc},
                            }};
    std::vector<kv::FileProblem> problems;
    const kv::UniqueFd vfd = open_dir(v);
    // Files that differ are not an error of the call: it returns 0 and reports them through
    // problems.
    ASSERT_EQ(kv::check_files(vfd.get(), rec, problems), 0);
    std::vector<std::string> got;
    for (const kv::FileProblem& p : problems)
        got.push_back((p.kind == kv::FileProblem::Modified ? "modified " : "missing ") + p.path);
    // In the record's order, with bin/empty and bin/same absent because they match.
    const std::vector<std::string> want = {
        "modified bin/changed", "missing bin/gone", "missing bin/link",   "missing d",
        "missing dangling",     "missing fifo",     "modified new\nline", "missing nodir/f",
        "missing target/f",     "missing via/f",
    };
    EXPECT_EQ(got, want);
}

}  // namespace
