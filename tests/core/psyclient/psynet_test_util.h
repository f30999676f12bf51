#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/logger.h"
#include "core/psyclient/psynet.h"
#include "support/fake_psynet.h"
#include "support/test_support.h"

namespace orbisend::psyclient::testutil {

inline constexpr std::string_view kAccountID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
inline constexpr std::string_view kTicket = "eg1~eos-access-token-that-must-not-leak";

// A logger that keeps every record, DEBUG included, so tests can read what the client logs.
struct CapturedLog
{
    std::shared_ptr<orbisend::testing::MemoryWriter> writer = std::make_shared<orbisend::testing::MemoryWriter>();
    log::Logger logger{std::make_shared<log::TextHandler>(writer, log::Level::Debug)};

    std::string Text() const { return writer->Text(); }
    bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
    // The lines containing `needle`.
    std::vector<std::string> Lines(std::string_view needle) const
    {
        std::vector<std::string> out;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
};

inline std::string ReadTestData(const std::string& name)
{
    std::ifstream in(std::string(ORBISEND_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fake PsyNet per test; the fake's checks must all have passed when the test ends.
class FakePsyNetTest : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_THAT(fake->Violations(), ::testing::IsEmpty()); }

    // A session on the fake and the channel it opens.
    std::unique_ptr<PsyNetRPC> Open(ChannelOptions options = {})
    {
        session = std::make_unique<PsyNet>(fake->Settings(), options, log.logger);
        auto channel = session->AuthPlayer(kTicket, kAccountID, "");
        if (!channel) {
            ADD_FAILURE() << channel.error().Text();
            return nullptr;
        }
        return std::move(*channel);
    }

    std::unique_ptr<orbisend::testing::FakePsyNet> fake = std::make_unique<orbisend::testing::FakePsyNet>();
    CapturedLog log;
    std::unique_ptr<PsyNet> session;
};

} // namespace orbisend::psyclient::testutil
