/*
 * Turns the JSON replies of Epic's account services into typed records. The Parse functions hand
 * the body to DecodeReply, which parses it through ParseReplyJSON and then picks the FromJSON
 * overload for the record type. Each overload binds JSON keys to struct fields through a
 * FieldReader and returns its Finish status, so one call reports on the whole record. No state is
 * kept between calls.
 */
#include "core/psyclient/egs_records.h"

#include "core/psyclient/egs_json.h"
#include "core/psyclient/lenient_json.h"

namespace orbisend::psyclient {

Result<nlohmann::json> ParseReplyJSON(std::string_view body) { return ParseJSON(body); }

// A new field needs a line here as well as in the struct: without it the value stays at its
// default and nothing reports the gap.
Status FromJSON(const nlohmann::json& j, TokenResponse& out)
{
    // Callers may pass a record that was filled before. Clearing it first keeps values of an
    // earlier reply from surviving where this reply lacks a key.
    out = {};
    FieldReader r(j, "TokenResponse");
    r.Text("access_token", out.AccessToken);
    r.Text("refresh_token", out.RefreshToken);
    r.Integer("expires_in", out.ExpiresIn);
    r.Text("expires_at", out.ExpiresAt);
    r.Text("token_type", out.TokenType);
    r.Text("client_id", out.ClientID);
    r.Flag("internal_client", out.InternalClient);
    r.Text("client_service", out.ClientService);
    r.Text("account_id", out.AccountID);
    r.Text("displayName", out.DisplayName);
    r.Text("app", out.App);
    r.Text("in_app_id", out.InAppID);
    r.Text("device_id", out.DeviceID);
    return r.Finish();
}

Status FromJSON(const nlohmann::json& j, EOSTokenResponse& out)
{
    out = {};
    FieldReader r(j, "EOSTokenResponse");
    r.Text("access_token", out.AccessToken);
    r.Text("refresh_token", out.RefreshToken);
    r.Text("id_token", out.IDToken);
    r.Integer("expires_in", out.ExpiresIn);
    r.Text("expires_at", out.ExpiresAt);
    r.Integer("refresh_expires_in", out.RefreshExpiresIn);
    r.Text("refresh_expires_at", out.RefreshExpiresAt);
    r.Text("token_type", out.TokenType);
    r.Text("scope", out.Scope);
    r.Text("client_id", out.ClientID);
    r.Text("application_id", out.ApplicationID);
    r.Text("account_id", out.AccountID);
    r.Text("selected_account_id", out.SelectedAccountID);
    r.TextList("merged_accounts", out.MergedAccounts);
    r.Text("acr", out.ACR);
    r.Text("auth_time", out.AuthTime);
    return r.Finish();
}

// DecodeReply passes the record on only when Finish reports success, so a failed decode never
// reaches the Parse functions' callers.
Status FromJSON(const nlohmann::json& j, DeviceAuthResponse& out)
{
    out = {};
    FieldReader r(j, "DeviceAuthResponse");
    r.Text("user_code", out.UserCode);
    r.Text("device_code", out.DeviceCode);
    r.Text("verification_uri", out.VerificationURI);
    r.Integer("expires_in", out.ExpiresIn);
    r.Integer("interval", out.Interval);
    return r.Finish();
}

Result<TokenResponse> ParseTokenResponse(std::string_view body) { return DecodeReply<TokenResponse>(body); }

Result<EOSTokenResponse> ParseEOSTokenResponse(std::string_view body) { return DecodeReply<EOSTokenResponse>(body); }

Result<DeviceAuthResponse> ParseDeviceAuthResponse(std::string_view body)
{
    return DecodeReply<DeviceAuthResponse>(body);
}

} // namespace orbisend::psyclient
