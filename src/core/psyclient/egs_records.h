#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/error.h"

// The replies of Epic's account service and Online Services API. They decode leniently, like every
// game-service record: unknown keys are ignored, missing or null keys give zero values, keys also match
// when only their letter case differs, and a value of the wrong JSON type fails the whole decode.
namespace orbisend::psyclient {

// A launcher (EGS) token from the account service.
struct TokenResponse
{
    std::string AccessToken{};   // "access_token": used to obtain an exchange code
    std::string RefreshToken{};  // "refresh_token"
    int64_t ExpiresIn = 0;       // "expires_in": lifetime of the access token in seconds
    std::string ExpiresAt{};     // "expires_at": RFC 3339
    std::string TokenType{};     // "token_type"
    std::string ClientID{};      // "client_id"
    bool InternalClient = false; // "internal_client"
    std::string ClientService{}; // "client_service"
    std::string AccountID{};     // "account_id": the Epic account id
    std::string DisplayName{};   // "displayName" (camel case, as the service writes it)
    std::string App{};           // "app"
    std::string InAppID{};       // "in_app_id"
    std::string DeviceID{};      // "device_id"

    bool operator==(const TokenResponse&) const = default;
};

// An Epic Online Services token; its access token is what PsyNet accepts.
struct EOSTokenResponse
{
    std::string AccessToken{};                 // "access_token"
    std::string RefreshToken{};                // "refresh_token"
    std::string IDToken{};                     // "id_token"
    int64_t ExpiresIn = 0;                     // "expires_in"
    std::string ExpiresAt{};                   // "expires_at": RFC 3339
    int64_t RefreshExpiresIn = 0;              // "refresh_expires_in"
    std::string RefreshExpiresAt{};            // "refresh_expires_at": RFC 3339
    std::string TokenType{};                   // "token_type"
    std::string Scope{};                       // "scope"
    std::string ClientID{};                    // "client_id"
    std::string ApplicationID{};               // "application_id"
    std::string AccountID{};                   // "account_id": the player's PlayerID is built from it
    std::string SelectedAccountID{};           // "selected_account_id"
    std::vector<std::string> MergedAccounts{}; // "merged_accounts"
    std::string ACR{};                         // "acr"
    std::string AuthTime{};                    // "auth_time"

    bool operator==(const EOSTokenResponse&) const = default;
};

// The reply that starts a device sign-in.
struct DeviceAuthResponse
{
    std::string UserCode{};        // "user_code": what the user enters on the verification page
    std::string DeviceCode{};      // "device_code": what the program polls with
    std::string VerificationURI{}; // "verification_uri"
    int64_t ExpiresIn = 0;         // "expires_in": seconds until the device code expires
    int64_t Interval = 0;          // "interval": seconds between polls

    bool operator==(const DeviceAuthResponse&) const = default;
};

[[nodiscard]] Status FromJSON(const nlohmann::json& j, TokenResponse& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, EOSTokenResponse& out);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, DeviceAuthResponse& out);

// Parse a reply body and decode it. Error texts never quote the body: it may hold tokens.
[[nodiscard]] Result<TokenResponse> ParseTokenResponse(std::string_view body);
[[nodiscard]] Result<EOSTokenResponse> ParseEOSTokenResponse(std::string_view body);
[[nodiscard]] Result<DeviceAuthResponse> ParseDeviceAuthResponse(std::string_view body);

} // namespace orbisend::psyclient
