#include "common/secretMask.h"

#include <gtest/gtest.h>

using namespace quorral;

// Secrets are masked at any depth, in objects and in lists; other members,
// and a secret that shows the mask already, stay as they are.
TEST(SecretMask, MasksSecretsAtAnyDepth) {
    const struct {
        const char* value;
        const char* masked;
        bool holds;
    } cases[] = {
        {R"({"user":"a"})", R"({"user":"a"})", false},
        {R"({"password":"p"})", R"({"password":"*****"})", true},
        {R"({"Params":{"newPassword":"x","n":1}})", R"({"Params":{"newPassword":"*****","n":1}})", true},
        {R"([{"token":"t"},[{"keyFile":"k"}]])", R"([{"token":"*****"},[{"keyFile":"*****"}]])", true},
        {R"({"X-Quorral-Forward":"f"})", R"({"X-Quorral-Forward":"*****"})", true},
        {R"({"password":"*****"})", R"({"password":"*****"})", false},
        {R"({"Password":"p","passwords":"q"})", R"({"Password":"p","passwords":"q"})", false},
        {R"("password")", R"("password")", false},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.value);
        EXPECT_EQ(maskedSecrets(value), Json::parse(c.masked)) << c.value;
        EXPECT_EQ(holdsSecrets(value), c.holds) << c.value;
    }
}
