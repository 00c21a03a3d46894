#include "storage_gcs.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "cloud_standin.h"
#include "daemon.h"
#include "harness.h"
#include "list.h"
#include "list_items.h"
#include "log_capture.h"
#include "pg_harness.h"
#include "pgsql.h"
#include "storage_common.h"
#include "transfer_setup.h"
#include "xstring.h"

namespace {

using harness::CloudStandIn;
using harness::LogCapture;
using harness::TempDir;

const char email[] = "svc@test-project.iam.gserviceaccount.com";

struct Env : ::testing::Environment {
    void SetUp() override {
        daemon_init();
        curl_global_init(CURL_GLOBAL_ALL);
    }
    void TearDown() override { curl_global_cleanup(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

using Names = ListPtr;


std::string b64url_decode(std::string s) {
    url_to_base64(s);
    std::vector<unsigned char> out(s.size());
    size_t n = base64_decode(s.c_str(), out.data(), out.size());
    return std::string(reinterpret_cast<char *>(out.data()), n);
}

std::string md5_b64(const std::string &data) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    char out[32];
    base64_encode(md, sizeof md, out, sizeof out);
    return out;
}

/* ---- credentials, without a server ---- */

class GcsKey : public ::testing::Test {
protected:
    GcsConfPtr conf(const char *e = nullptr, const char *s = nullptr) {
        return GcsConfPtr(gcs_conf_create(GCS_SERVICE, "u1", "b", nullptr, e, s, nullptr, 0));
    }
    LogCapture log;
};

TEST_F(GcsKey, ReadsEmailAndTurnsEscapedLineBreaksIntoCrLf) {
    GcsConfPtr c = conf();
    std::string key = R"({"type":"service_account","client_email":"a.b@c.d",)"
                      R"("private_key":"-----BEGIN\nx\ny\nz\n-----END\n"})";
    ASSERT_EQ(gcs_read_key(key.c_str(), key.size(), c.get()), 0);
    EXPECT_STREQ(gcs_conf_email(c.get()), "a.b@c.d");
    EXPECT_STREQ(gcs_conf_secret(c.get()), "-----BEGIN\r\nx\r\ny\r\nz\r\n-----END\r\n");
}

TEST_F(GcsKey, MembersAndColumnsTable) {
    struct Case {
        const char *key;
        const char *row_email, *row_secret;
        int rc;
        const char *email, *secret, *message;
    } cases[] = {
        {"", nullptr, nullptr, -1, nullptr, nullptr, "Empty Google cloud key"},
        {"not json", nullptr, nullptr, -1, nullptr, nullptr, "Corrupted Google cloud key"},
        {R"({"client_email":"e","private_key":"k")", nullptr, nullptr, -1, nullptr, nullptr,
         "Corrupted Google cloud key"},
        // Only client_email: the row's secret column completes it, or nothing does.
        {R"({"client_email":"e"})", nullptr, "row-secret", 0, "e", "row-secret", nullptr},
        {R"({"client_email":"e"})", nullptr, nullptr, -1, "e", nullptr, "Corrupted Google cloud key"},
        // A last token naming private_key without a value contributes nothing.
        {R"({"client_email":"e","private_key")", nullptr, "s", -1, nullptr, "s", "Corrupted Google cloud key"},
        // Longer and shorter names are not the members.
        {R"({"client_emails":"x","client_emai":"y","private_key_id":"z","private_ke":"w"})", "re", "rs", 0,
         "re", "rs", nullptr},
        // Empty values keep the columns; a later occurrence wins.
        {R"({"client_email":"","private_key":"a","private_key":"b"})", "re", nullptr, 0, "re", "b", nullptr},
        // Values and nested members named like the keys are not taken.
        {R"({"x":"client_email","y":{"private_key":"n"},"client_email":"e","private_key":"k"})", nullptr, nullptr,
         0, "e", "k", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        log.clear();
        GcsConfPtr cf = conf(c.row_email, c.row_secret);
        EXPECT_EQ(gcs_read_key(c.key, strlen(c.key), cf.get()), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(gcs_conf_email(cf.get()), c.email);
            EXPECT_STREQ(gcs_conf_secret(cf.get()), c.secret);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(std::string("ERROR: GCloud Storage (")) && log.contains(c.message))
                << log.text();
        }
    }
}

TEST_F(GcsKey, KeyFiles) {
    TempDir dir;
    GcsConfPtr c = conf();
    harness::write_file(dir / "empty.json", "");
    EXPECT_EQ(gcs_read_keyfile((dir / "empty.json").c_str(), c.get()), -1);
    EXPECT_TRUE(log.contains("Empty Google cloud key"));

    EXPECT_EQ(gcs_read_keyfile((dir / "missing.json").c_str(), c.get()), -1);
    EXPECT_TRUE(log.contains("Couldn't open Google Cloud key file '" + (dir / "missing.json") + "'"));

    log.clear();
    EXPECT_EQ(gcs_read_keyfile("", c.get()), -1);
    EXPECT_EQ(gcs_read_keyfile(nullptr, c.get()), -1);
    EXPECT_EQ(log.text(), "");

    // Cut at 16384 bytes: the JSON is incomplete.
    std::string big = R"({"client_email":"e","pad":")" + std::string(20000, 'x') + R"(","private_key":"k"})";
    harness::write_file(dir / "big.json", big);
    EXPECT_EQ(gcs_read_keyfile((dir / "big.json").c_str(), c.get()), -1);
    EXPECT_TRUE(log.contains("Corrupted Google cloud key"));

    harness::write_file(dir / "ok.json", R"({"client_email":"e","private_key":"k"})");
    EXPECT_EQ(gcs_read_keyfile((dir / "ok.json").c_str(), c.get()), 0);
    EXPECT_STREQ(gcs_conf_email(c.get()), "e");
}

TEST(GcsNames, PercentEncodesEverythingButUnreservedCharacters) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"backup/sw1/2020/01/05.tar.gz", "backup%2Fsw1%2F2020%2F01%2F05.tar.gz"},
        {"plain-name_1.~", "plain-name_1.~"},
        {"a b?c#d%e&f+g", "a%20b%3Fc%23d%25e%26f%2Bg"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (auto &c : cases) {
        CharPtr out(gen_uri_path(c.in));
        EXPECT_STREQ(out.get(), c.out);
    }
    EXPECT_EQ(gen_uri_path(""), nullptr);
    EXPECT_EQ(gen_uri_path(nullptr), nullptr);
}

TEST(GcsSettings, WorkDirectoryIsNormalised) {
    struct {
        const char *in, *out;
    } cases[] = {{"/backup//", "backup/"}, {"///", nullptr}, {"", nullptr}, {nullptr, nullptr},
                 {"a//b", "a//b/"},        {"x", "x/"}};
    for (auto &c : cases) {
        GcsConfPtr cf(gcs_conf_create(GCS_SERVICE, "u", "b", c.in, nullptr, nullptr, nullptr, 0));
        EXPECT_STREQ(gcs_conf_workdir(cf.get()), c.out) << (c.in ? c.in : "(null)");
    }
}

/* ---- against the stand-in ---- */

class Gcs : public ::testing::Test {
protected:
    void SetUp() override {
        gcs_endpoints ep{standin.url("/token"), standin.url("/o/oauth2/token"), standin.url(), standin.url(),
                         standin.ca_file()};
        gcs_set_endpoints(&ep);
    }
    void TearDown() override { gcs_set_endpoints(nullptr); }

    GcsConfPtr service(const char *workdir = "backup/", long debug = 0, const char *mail = email) {
        std::string pem = standin.sa_key_pem();
        return GcsConfPtr(gcs_conf_create(GCS_SERVICE, "uuid-1", "bucket-1", workdir, mail, pem.c_str(), nullptr, debug));
    }
    GcsConfPtr oauth(long debug = 0) {
        return GcsConfPtr(gcs_conf_create(GCS_OAUTH2, "uuid-2", "bucket-1", "backup", "client-1.apps.example",
                                    "s3cret&=+ x", "1//refresh+tok/en=", debug));
    }

    CloudStandIn standin;
    LogCapture log;
    TempDir tmp;
};

TEST_F(Gcs, AssertionIsSignedRs256WithTheExpectedClaims) {
    GcsConfPtr c = service();
    std::string jwt;
    ASSERT_EQ(gcs_build_assertion(c.get(), 1600000000, jwt), 0);
    EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);
    size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    ASSERT_NE(d1, d2);
    EXPECT_EQ(b64url_decode(jwt.substr(0, d1)), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(b64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)),
              "{\n\"iss\":\"" + std::string(email) +
                  "\",\n\"scope\":\"https://www.googleapis.com/auth/devstorage.full_control\",\n\"aud\":\"" +
                  standin.url("/token") + "\",\n\"exp\":1600003600,\n\"iat\":1600000000\n}");

    // The signature verifies with the key's public half.
    std::string pem = standin.sa_key_pem(), sig = b64url_decode(jwt.substr(d2 + 1)), input = jwt.substr(0, d2);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char *>(input.data()), input.size()),
              1);
}

TEST_F(Gcs, UnreadablePrivateKeyGivesNoToken) {
    GcsConfPtr c(gcs_conf_create(GCS_SERVICE, "u", "bucket-1", nullptr, email, "-----BEGIN PRIVATE KEY-----\nAAAA\n", nullptr,
                           0));
    EXPECT_EQ(gcloud_oauth2_get_auth_header(c.get()), nullptr);
    EXPECT_TRUE(log.contains("Couldn't retrieve private key: ")) << log.text();
    EXPECT_EQ(standin.count("/token"), 0);
}

TEST_F(Gcs, ServiceAccountGrantFromJsonKeyText) {
    // The key as the settings row holds it: escaped line breaks become CR LF and still parse.
    GcsConfPtr c(gcs_conf_create(GCS_SERVICE, "u", "bucket-1", nullptr, nullptr, nullptr, nullptr, 0));
    std::string key = standin.json_key();
    ASSERT_EQ(gcs_read_key(key.c_str(), key.size(), c.get()), 0);
    CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
    ASSERT_TRUE(line) << log.text();
    EXPECT_STREQ(line.get(), "Authorization: Bearer ya29.standin-1");
    EXPECT_EQ(standin.request("/token", "header:Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(standin.request("/token", "body")->rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
                                                       "&assertion=eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.",
                                                       0),
              0u);
}

TEST_F(Gcs, RefreshTokenGrantEncodesItsValues) {
    GcsConfPtr c = oauth();
    CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
    ASSERT_TRUE(line) << log.text();
    EXPECT_STREQ(line.get(), "Authorization: Bearer ya29.standin-1");
    EXPECT_EQ(standin.request("/o/oauth2/token", "body"),
              "refresh_token=1%2F%2Frefresh%2Btok%2Fen%3D&client_id=client-1.apps.example"
              "&client_secret=s3cret%26%3D%2B%20x&grant_type=refresh_token");
}

TEST_F(Gcs, RefusedAndOddTokenAnswers) {
    struct Case {
        const char *config;
        const char *line;    // expected header line, or nullptr
        const char *message; // expected DEBUG text
    } cases[] = {
        {R"({"fail":{"token":{"status":400}}})", nullptr,
         "Couldn't get GCloud access token (HTTP code: 400) - No error\n{\"error\": \"invalid_grant\""},
        {R"({"email":"other@x"})", nullptr, "Couldn't get GCloud access token (HTTP code: 400)"},
        {R"({"access_token_body":"{\"access_token\": \"abc\""})", nullptr, "Couldn't parse json string"},
        {R"({"access_token_body":"{\"token_type\": \"Bearer\"}"})", nullptr,
         "Couldn't find access_token in JSON response"},
        {R"({"access_token_body":"{\"access_token\": \"\"}"})", "Authorization: Bearer ", nullptr},
        {R"({"access_token_body":"not json at all"})", nullptr, "Couldn't parse json string"},
    };
    GcsConfPtr c = service();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.config);
        standin.reset();
        standin.config(k.config);
        log.clear();
        CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
        if (k.line != nullptr) {
            ASSERT_TRUE(line);
            EXPECT_STREQ(line.get(), k.line);
        } else {
            EXPECT_FALSE(line);
        }
        if (k.message != nullptr) {
            EXPECT_TRUE(log.contains(std::string("DEBUG: GCloud Storage (")) && log.contains(k.message))
                << log.text();
        }
    }

    // A refused refresh grant.
    standin.config(R"({"refresh_token":"another"})");
    GcsConfPtr o = oauth();
    EXPECT_EQ(gcloud_oauth2_get_auth_header(o.get()), nullptr);
}

TEST_F(Gcs, UntrustedServerIsRefused) {
    gcs_endpoints ep = gcs_get_endpoints();
    ep.ca_file = HALVESTA_SOURCE_DIR "/tests/support/harness.h"; /* not the stand-in's authority */
    gcs_set_endpoints(&ep);
    GcsConfPtr c = service();
    EXPECT_EQ(gcloud_oauth2_get_auth_header(c.get()), nullptr);
    EXPECT_TRUE(log.contains("(HTTP code: -1)")) << log.text();
    EXPECT_EQ(standin.count("/token"), 0);
}

TEST_F(Gcs, TraceHidesEveryCredential) {
    GcsConfPtr confs[] = {service("backup/", 2), oauth(2)};
    for (GcsConfPtr &c : confs) {
        CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
        ASSERT_TRUE(line);
        Names l(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
        ASSERT_TRUE(l);
    }
    std::string out = log.text();
    EXPECT_NE(out.find("GCloud Storage <uuid-1> => Send header: "), std::string::npos) << out;
    EXPECT_NE(out.find("GCloud Storage <uuid-2>"), std::string::npos);
    for (const char *secret : {"ya29.standin", "refresh+tok", "refresh%2Btok", "s3cret", "eyJhbGciOiJSUzI1NiIs",
                               "BEGIN PRIVATE"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
}

TEST_F(Gcs, ListingWalksEveryPageWithThePrefix) {
    for (int i = 0; i < 60; i++) {
        char name[64];
        snprintf(name, sizeof name, "backup/sw1/2020/%02d/%02d.tar.gz", i / 28 + 1, i % 28 + 1);
        standin.put_object(name, "x");
    }
    standin.put_object("other/sw1/2020/01/01.tar.gz", "x");
    standin.put_object("backup2/sw1/2020/01/01.tar.gz", "x");
    GcsConfPtr c = service("/backup/");
    std::vector<std::string> offered;
    auto cb = [](long lvl, const char *name, const char *arg) {
        EXPECT_EQ(lvl, -1);
        EXPECT_STREQ(arg, "sw1");
        return strstr(name, "/03/") != nullptr ? -1 : 1;
    };
    Names l(gcloud_store_list(c.get(), cb, "sw1"));
    ASSERT_TRUE(l) << log.text();
    std::vector<std::string> got = harness::list_strings(l.get());
    ASSERT_EQ(got.size(), 56u);
    EXPECT_EQ(got.front(), "sw1/2020/01/01.tar.gz");
    EXPECT_EQ(got.back(), "sw1/2020/02/28.tar.gz");
    EXPECT_EQ(standin.count("/storage/v1/b/bucket-1/o", "GET"), 3);
    EXPECT_EQ(standin.count("/token"), 3);
    EXPECT_EQ(standin.request("/storage/v1/b/bucket-1/o", "query", 0), "maxResults=28&prefix=backup%2F");
    EXPECT_NE(standin.request("/storage/v1/b/bucket-1/o", "query", 1)->find("&pageToken="), std::string::npos);

    // The page token found wherever it stands among the page's members.
    standin.config(R"({"page_token_last": true})");
    Names again(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(list_len(again.get()), 60u);
}

TEST_F(Gcs, EmptyBucketGivesEmptyListAndNoWorkDirectoryNoPrefix) {
    GcsConfPtr c = service(nullptr);
    Names l(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
    ASSERT_TRUE(l);
    EXPECT_EQ(list_len(l.get()), 0u);
    EXPECT_EQ(standin.request("/storage/v1/b/", "query"), "maxResults=28");
}

TEST_F(Gcs, FailedPagesFailTheWholeListing) {
    for (int i = 0; i < 40; i++)
        standin.put_object("backup/o" + std::to_string(100 + i), "x");
    struct Case {
        const char *config;
        const char *message;
    } cases[] = {
        {R"({"fail":{"list":{"status":503,"skip":1}}})",
         "Couldn't get next page from GCloud storage (HTTP code: 503) - No error\n"},
        {R"({"fail":{"token":{"status":500,"skip":1}}})", "ERROR: GCloud Storage"},
        {R"({"page_body":"{\"items\": [], \"kind\": \"storage#objects\"}"})", "Corrupted page received from GCloud"},
        {R"({"page_body":"{\"kind\": \"storage#objects\", \"items\": [{\"name\": \"a\"}"})",
         "Couldn't parse Google Cloud page"},
        {R"({"page_body":"<html>oops</html>"})", "Couldn't parse Google Cloud page"},
        {R"({"page_body":"{\"kind\": \"storage#objects\", \"items\": {\"name\": \"a\"}}"})",
         "Corrupted page received from GCloud"},
    };
    GcsConfPtr c = service();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.config);
        standin.config(R"({"fail":{}, "page_body":null})");
        standin.config(k.config);
        log.clear();
        Names l(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
        EXPECT_FALSE(l);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        EXPECT_TRUE(log.contains("Coudln't list remote storage!"));
    }
}

TEST_F(Gcs, ListedNamesAreDecodedAndEachObjectOfferedOnce) {
    standin.config(R"({"page_body":"{\"kind\": \"storage#objects\", \"items\": [)"
                   R"({\"bucket\": \"b\", \"name\": \"backup/a\\\"q\\u00e9\"},)"
                   R"({\"size\": \"1\"}, 7, {\"name\": \"\"}, {\"name\": \"backup/z\", \"x\": {\"name\": \"n\"}}]}"})");
    GcsConfPtr c = service();
    Names l(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
    ASSERT_TRUE(l) << log.text();
    EXPECT_EQ(harness::list_strings(l.get()), (std::vector<std::string>{"a\"q\xc3\xa9", "z"}));
}

TEST_F(Gcs, DeleteRemovesTheObject) {
    standin.put_object("backup/sw 1/a?b#c%d.tar.gz", "x");
    GcsConfPtr c = service();
    EXPECT_EQ(gcloud_store_delete(c.get(), "sw 1/a?b#c%d.tar.gz"), 0) << log.text();
    EXPECT_FALSE(standin.object("backup/sw 1/a?b#c%d.tar.gz"));
    EXPECT_TRUE(log.contains("Successfully removed file 'sw 1/a?b#c%d.tar.gz'"));
    EXPECT_EQ(standin.request("/storage/v1/b/", "raw_path", -1, "DELETE"),
              "/storage/v1/b/bucket-1/o/backup%2Fsw%201%2Fa%3Fb%23c%25d.tar.gz");

    // Already gone is the goal state.
    EXPECT_EQ(gcloud_store_delete(c.get(), "sw1/missing"), 0);
    EXPECT_TRUE(log.contains("File 'sw1/missing' is already gone"));

    standin.config(R"({"fail":{"delete":{"status":403}}})");
    EXPECT_EQ(gcloud_store_delete(c.get(), "sw1/x"), -1);
    EXPECT_TRUE(log.contains("Couldn't remove file 'sw1/x' (HTTP code: 403) - No error"));

    standin.config(R"({"fail":{"token":{"status":500}}})");
    EXPECT_EQ(gcloud_store_delete(c.get(), "sw1/x"), -1);
    EXPECT_TRUE(log.contains("DEBUG: GCloud Storage (gcloud_store_delete()")) << log.text();
}

TEST_F(Gcs, UploadSendsNameDigestAndFile) {
    std::string file = tmp / "a.tar.gz";
    harness::write_file(file, "0123456789");
    GcsConfPtr c = service();
    ASSERT_EQ(gcloud_store_upload(c.get(), file.c_str(), "sw1/2020/01/05.tar.gz"), 0) << log.text();
    EXPECT_EQ(standin.object("backup/sw1/2020/01/05.tar.gz"), "0123456789");

    std::string body = "{\"name\" : \"backup/sw1/2020/01/05.tar.gz\", \"md5Hash\" : \"" + md5_b64("0123456789") + "\"}";
    const std::string start = "/upload/storage/v1/b/bucket-1/o";
    EXPECT_EQ(standin.request(start, "body", -1, "POST"), body);
    EXPECT_EQ(standin.request(start, "query", -1, "POST"), "uploadType=resumable");
    EXPECT_EQ(standin.request(start, "header:Content-Length", -1, "POST"), std::to_string(body.size()));
    EXPECT_EQ(standin.request(start, "header:X-Upload-Content-Length", -1, "POST"), "10");
    EXPECT_EQ(standin.request(start, "header:X-Upload-Content-Type", -1, "POST"), "application/gzip");
    EXPECT_EQ(standin.request(start, "header:Content-Type", -1, "POST"), "application/json; charset=UTF-8");
    EXPECT_TRUE(standin.request(start, "header:Authorization", -1, "POST"));
    EXPECT_EQ(standin.request(start, "header:Content-Length", -1, "PUT"), "10");
    EXPECT_FALSE(standin.request(start, "header:Authorization", -1, "PUT"));
    EXPECT_EQ(standin.request(start, "body", -1, "PUT"), "0123456789");

    // A name that needs JSON escaping arrives as it is; an empty file has the MD5 of nothing.
    harness::write_file(tmp / "empty", "");
    ASSERT_EQ(gcloud_store_upload(c.get(), (tmp / "empty").c_str(), "sw\"1\\/x"), 0) << log.text();
    EXPECT_EQ(standin.object("backup/sw\"1\\/x"), "");
    EXPECT_EQ(standin.request(start, "body", -1, "POST"),
              "{\"name\" : \"backup/sw\\\"1\\\\/x\", \"md5Hash\" : \"1B2M2Y8AsgTpgAmY7PhCfg==\"}");
}

TEST_F(Gcs, UploadFailuresTable) {
    std::string file = tmp / "f";
    harness::write_file(file, "payload");
    struct Case {
        const char *config;
        const char *message;
    } cases[] = {
        {R"({"corrupt_put": true})", "Couldn't upload file to 'sw1/f' (HTTP code: 400) - No error"},
        {R"({"no_location": true})", "Couldn't initiate uploading session (HTTP code: 200) - No error"},
        {R"({"location": ""})", "Couldn't initiate uploading session (HTTP code: 200)"},
        {R"({"location": "http://127.0.0.1:1/steal"})", "Couldn't upload file to 'sw1/f' (HTTP code: -1)"},
        {R"({"fail":{"upload_start":{"status":403}}})", "Couldn't initiate uploading session (HTTP code: 403)"},
        {R"({"fail":{"upload_put":{"status":503}}})", "Couldn't upload file to 'sw1/f' (HTTP code: 503)"},
        {R"({"fail":{"token":{"status":401}}})", "Couldn't refresh Google Cloud access token"},
    };
    GcsConfPtr c = service();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.config);
        standin.reset();
        standin.config(k.config);
        log.clear();
        EXPECT_EQ(gcloud_store_upload(c.get(), file.c_str(), "sw1/f"), -1);
        EXPECT_TRUE(log.contains(k.message)) << log.text();
        if (strstr(k.config, "put_status") == nullptr) {
            EXPECT_FALSE(standin.object("backup/sw1/f"));
        }
    }
    log.clear();
    EXPECT_EQ(gcloud_store_upload(c.get(), (tmp / "nope").c_str(), "sw1/f"), -1);
    EXPECT_TRUE(log.contains("File '" + (tmp / "nope") + "' does not exist!"));
}

TEST_F(Gcs, UploadOfALinkOrAFifoSendsNothing) {
    harness::write_file(tmp / "secret", "not for the archive");
    ASSERT_EQ(symlink((tmp / "secret").c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    GcsConfPtr c = service();
    for (const char *name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        log.clear();
        EXPECT_EQ(gcloud_store_upload(c.get(), (tmp / name).c_str(), "sw1/f"), -1);
        EXPECT_TRUE(log.contains("File '" + (tmp / name) + "' is not a regular file")) << log.text();
    }
    EXPECT_EQ(standin.count("/upload/"), 0);
    EXPECT_FALSE(standin.object("backup/sw1/f"));
}

TEST_F(Gcs, UploadAnsweredCreatedSucceeds) {
    // 201 Created reports a finished upload as well as 200 does: the day is not sent again.
    std::string file = tmp / "f";
    harness::write_file(file, "payload");
    GcsConfPtr c = service();
    standin.config(R"({"put_status": 201})");
    EXPECT_EQ(gcloud_store_upload(c.get(), file.c_str(), "sw1/f"), 0) << log.text();
    EXPECT_EQ(standin.object("backup/sw1/f"), "payload");
}

TEST_F(Gcs, SizeQuery) {
    standin.put_object("backup/sw1/a", std::string(1234, 'z'));
    GcsConfPtr c = service();
    off_t size = -7;
    EXPECT_EQ(gcloud_store_get_file_info(c.get(), "sw1/a", &size), 0) << log.text();
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(gcloud_store_get_file_info(c.get(), "sw1/a", nullptr), 0);
    EXPECT_TRUE(log.contains("Trying to retrieve file info for '" + standin.url("/storage/v1/b/bucket-1/o/backup%2Fsw1%2Fa") +
                             "'"));

    errno = 0;
    EXPECT_EQ(gcloud_store_get_file_info(c.get(), "sw1/none", &size), -1);
    EXPECT_EQ(errno, ENOENT); /* the provider's answer: no such object */
    EXPECT_TRUE(log.contains("Couldn't find file at url '"));
    standin.config(R"({"fail": {"meta": {"status": 503}}})");
    errno = ENOENT;
    EXPECT_EQ(gcloud_store_get_file_info(c.get(), "sw1/none", nullptr), -1);
    EXPECT_NE(errno, ENOENT); /* no answer */
    standin.config(R"({"fail": {}})");

    // An object found whose size is unreadable or 0 gives -1; one found whose answer is not
    // JSON or holds no size stands all the same: 0, the size left as it was.
    struct Case {
        const char *body;
        int result;
        const char *message; /* "" for none */
    } cases[] = {
        {R"({"name": "x", "size": "0"})", -1, "Failed to parse size of file received from GCloud: '0'"},
        {R"({"name": "x", "size": "12ab"})", -1, "Failed to parse size of file received from GCloud: '12ab'"},
        {R"({"name": "x"})", 0, ""},
        {"Internal error", 0, "Couldn't parse JSON string, received from Google Cloud!"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body);
        std::string cfg = "{\"meta_body\": \"";
        for (const char *p = k.body; *p; p++)
            cfg += *p == '"' ? std::string("\\\"") : std::string(1, *p);
        standin.config(cfg + "\"}");
        log.clear();
        size = -7;
        EXPECT_EQ(gcloud_store_get_file_info(c.get(), "sw1/a", &size), k.result) << log.text();
        EXPECT_EQ(size, -7);
        if (*k.message != '\0') {
            EXPECT_TRUE(log.contains(k.message)) << log.text();
        }
        EXPECT_FALSE(log.contains("Failed to parse size") && k.result == 0) << log.text();
    }
}

class GcsDownload : public Gcs {
protected:
    void SetUp() override {
        Gcs::SetUp();
        standin.put_object("backup/sw1/d", content);
        out = tmp / "out";
        harness::write_file(out, std::string(5000, '#')); /* longer than the object */
        fd = open(out.c_str(), O_WRONLY);
        ASSERT_GT(fd, 0);
    }
    void TearDown() override {
        close(fd);
        Gcs::TearDown();
    }
    std::string content = "the object's content\n";
    std::string out;
    int fd = -1;
};

TEST_F(GcsDownload, VerifiedAndCutToTheObjectsLength) {
    GcsConfPtr c = service();
    for (const char *mode : {"good", "md5first"}) {
        standin.config(std::string("{\"hash_mode\": \"") + mode + "\"}");
        ASSERT_EQ(gcloud_store_download(c.get(), "sw1/d", fd), 0) << mode << log.text();
        EXPECT_EQ(harness::read_file(out), content);
    }
    EXPECT_TRUE(log.contains("Successfully downloaded file '" + standin.url("/storage/v1/b/bucket-1/o/backup%2Fsw1%2Fd?alt=media") +
                             "'"));
    EXPECT_EQ(standin.count("/token"), 2); /* one token serves every try of a download */
}

TEST_F(GcsDownload, WrongOrMissingHashFailsAfterThreeTries) {
    GcsConfPtr c = service();
    for (const char *mode : {"bad", "none"}) {
        standin.reset();
        standin.put_object("backup/sw1/d", content);
        standin.config(std::string("{\"hash_mode\": \"") + mode + "\"}");
        log.clear();
        EXPECT_EQ(gcloud_store_download(c.get(), "sw1/d", fd), -1);
        for (int t = 0; t < 3; t++)
            EXPECT_TRUE(log.contains("Try " + std::to_string(t) + ": Downloaded corrupted file from '")) << log.text();
        EXPECT_EQ(standin.count("/storage/v1/b/bucket-1/o/", "GET"), 3);
        EXPECT_EQ(standin.count("/token"), 1);
    }
    // A missing object: the error page fails the check, never counts as the content.
    log.clear();
    EXPECT_EQ(gcloud_store_download(c.get(), "sw1/missing", fd), -1);
}

TEST_F(GcsDownload, SeekableOutputThatIsNoRegularFileIsNotCut) {
    GcsConfPtr c = service();
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GT(null_fd, 0);
    EXPECT_EQ(gcloud_store_download(c.get(), "sw1/d", null_fd), 0) << log.text();
    close(null_fd);
}

TEST_F(GcsDownload, UnseekableOutputFailsAtOnce) {
    GcsConfPtr c = service();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(gcloud_store_download(c.get(), "sw1/d", p[1]), -1);
    EXPECT_TRUE(log.contains("Failed to rewind output file!"));
    EXPECT_EQ(standin.count("/storage/v1/b/bucket-1/o/"), 0);
    close(p[0]);
    close(p[1]);
}

/* The pipe body read to its end. */
std::string piped(GCSconf *c, const char *path, int *error) {
    return harness::piped_download(gcloud_store_pipe_download, c, path, error);
}

TEST_F(Gcs, PipedDownloadStreamsTheObjectOrReportsFailure) {
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    standin.put_object("backup/sw1/p", big);
    GcsConfPtr c = service();
    int error = -1;
    EXPECT_EQ(piped(c.get(), "sw1/p", &error), big);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(log.contains("finished successfully"));

    // The error page of a missing object never reaches the reader as data.
    EXPECT_EQ(piped(c.get(), "sw1/missing", &error), "");
    EXPECT_EQ(error, 1);

    standin.config(R"({"fail":{"token":{"status":500}}})");
    EXPECT_EQ(piped(c.get(), "sw1/p", &error), "");
    EXPECT_EQ(error, 1);
}

TEST_F(Gcs, StopRequestEndsTransfersQuietly) {
    standin.put_object("backup/sw1/d", "data");
    GcsConfPtr c = service();
    EXPECT_EXIT(
        {
            terminate();
            harness::write_file(tmp / "o", "");
            int fd = open((tmp / "o").c_str(), O_WRONLY);
            int rc = gcloud_store_download(c.get(), "sw1/d", fd);
            List *l = gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr);
            _exit(rc == -1 && l == nullptr && !log.contains("Try 0") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

/* ---- settings rows ---- */

namespace {

class GcsRow : public Gcs {
protected:
    /* Inserts a settings row; NULL columns stay SQL NULL. */
    void row(const char *uuid, harness::PgValue type, harness::PgValue bucket, harness::PgValue workdir,
             harness::PgValue key_file, harness::PgValue json_key, harness::PgValue mail = std::nullopt,
             harness::PgValue secret = std::nullopt, harness::PgValue token = std::nullopt,
             harness::PgValue debug = std::nullopt) {
        db.exec("INSERT INTO zorv_cloud_gcloud_cfg (uuid, type, bucket, workdir, key_file_path, json_key, email, "
                "secret, token, debug) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::integer)",
                {uuid, type, bucket, workdir, key_file, json_key, mail, secret, token, debug});
    }
    GcsConfPtr init(const char *uuid) {
        PgConnPtr conn(pgsql_connect(db.conf()));
        EXPECT_TRUE(conn);
        return GcsConfPtr(gcloud_store_init(conn.get(), uuid));
    }
    harness::PgDatabase db;
};

TEST_F(GcsRow, ServiceAccountFromJsonKeyColumn) {
    row("u1", "service", "bucket-1", "/backup//", tmp / "no-such-file", standin.json_key(), "col@x", "col-secret",
        std::nullopt, "2");
    GcsConfPtr c = init("u1");
    ASSERT_TRUE(c) << log.text();
    EXPECT_EQ(gcs_conf_auth_type(c.get()), GCS_SERVICE);
    EXPECT_STREQ(gcs_conf_bucket(c.get()), "bucket-1");
    EXPECT_STREQ(gcs_conf_workdir(c.get()), "backup/");
    EXPECT_STREQ(gcs_conf_email(c.get()), email); /* the key's members replace the columns */
    standin.put_object("backup/sw1/2020/01/05.tar.gz", "x");
    Names l(gcloud_store_list(c.get(), [](long, const char *, const char *) { return 1; }, nullptr));
    ASSERT_TRUE(l) << log.text();
    EXPECT_EQ(harness::list_strings(l.get()), std::vector<std::string>{"sw1/2020/01/05.tar.gz"});
    EXPECT_TRUE(log.contains("GCloud Storage <u1> => Send header: GET /storage/v1/b/bucket-1/o?maxResults=28"));
}

TEST_F(GcsRow, ServiceAccountFromKeyFileAndDefaultType) {
    harness::write_file(tmp / "key.json", standin.json_key());
    db.exec("ALTER TABLE zorv_cloud_gcloud_cfg DROP COLUMN type");
    db.exec("INSERT INTO zorv_cloud_gcloud_cfg (uuid, bucket, key_file_path) VALUES ('u1', ' bucket-1 ', $1)",
            {tmp / "key.json"});
    GcsConfPtr c = init("u1");
    ASSERT_TRUE(c) << log.text();
    EXPECT_EQ(gcs_conf_auth_type(c.get()), GCS_SERVICE);
    EXPECT_STREQ(gcs_conf_bucket(c.get()), "bucket-1");
    EXPECT_EQ(gcs_conf_workdir(c.get()), nullptr);
    CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
    EXPECT_TRUE(line) << log.text();
    EXPECT_FALSE(log.contains("<u1>")); /* debug NULL: no trace */
}

TEST_F(GcsRow, OAuthClient) {
    row("u2", "oauth2", "bucket-1", "backup", std::nullopt, std::nullopt, "client-1.apps.example", "s3cret&=+ x",
        "1//refresh+tok/en=");
    GcsConfPtr c = init("u2");
    ASSERT_TRUE(c) << log.text();
    EXPECT_EQ(gcs_conf_auth_type(c.get()), GCS_OAUTH2);
    CharPtr line(gcloud_oauth2_get_auth_header(c.get()));
    EXPECT_STREQ(line.get(), "Authorization: Bearer ya29.standin-1");
}

TEST_F(GcsRow, RefusedRowsTable) {
    std::string key = standin.json_key();
    row("bad-type", "Service", "b", std::nullopt, std::nullopt, key);
    row("null-type", std::nullopt, "b", std::nullopt, std::nullopt, key);
    row("blank-type", "   ", "b", std::nullopt, std::nullopt, key);
    row("no-bucket", "service", "  ", std::nullopt, std::nullopt, key);
    row("no-key", "service", "b", std::nullopt, std::nullopt, std::nullopt);
    row("bad-key", "service", "b", std::nullopt, std::nullopt, "{\"client_email\": \"x\"");
    row("no-token", "oauth2", "b", std::nullopt, std::nullopt, std::nullopt, "id", "secret");
    row("nothing", "oauth2", "b", std::nullopt, std::nullopt, std::nullopt);
    row("no-secret", "oauth2", "b", std::nullopt, std::nullopt, std::nullopt, "id", std::nullopt, "tok");
    struct {
        const char *uuid, *message;
    } cases[] = {
        {"bad-type", "Couldn't initialize storage - invalid authorization type 'Service' set!"},
        {"null-type", "Couldn't initialize storage - invalid authorization type '' set!"},
        {"blank-type", "Couldn't initialize storage - invalid authorization type '' set!"},
        {"no-bucket", "Couldn't initialize storage - missing bucket!"},
        {"no-key", "] Couldn't initialize storage!"},
        {"bad-key", "Corrupted Google cloud key"},
        {"no-token", "Couldn't initialize storage - missing token!"},
        {"nothing", "Couldn't initialize storage - missing email!"},
        {"no-secret", "Couldn't initialize storage - missing secret!"},
        {"absent", "Couldn't initialize storage - uuid 'absent' not found in zorv_cloud_gcloud_cfg table!"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.uuid);
        log.clear();
        EXPECT_FALSE(init(k.uuid));
        EXPECT_TRUE(log.contains("ERROR: GCloud Storage (gcloud_store_init() ") && log.contains(k.message))
            << log.text();
    }
    db.exec("DROP TABLE zorv_cloud_gcloud_cfg");
    log.clear();
    EXPECT_FALSE(init("bad-type"));
    EXPECT_TRUE(log.contains("[errno 0: None] Couldn't initialize storage!")) << log.text();
}

} // namespace
