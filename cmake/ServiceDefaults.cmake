# Build-time defaults of the service endpoints and client credentials.
# A packager supplies the credentials with -DORBISEND_DEFAULT_<NAME>=...; they stay empty otherwise.
set(ORBISEND_SERVICE_SETTINGS
    EPIC_WEBSITE_BASE "https://www.epicgames.com"
    EPIC_ACCOUNT_SERVICE_HOST "account-public-service-prod03.ol.epicgames.com"
    EPIC_ONLINE_SERVICES_BASE "https://api.epicgames.dev"
    PSYNET_RPC_BASE ""
    ZANDOR_SERVICE_HOST ""
    BALLCHASING_SERVICE_HOST "ballchasing.com"
    UPDATE_SERVICE_HOST ""
    EPIC_LAUNCHER_CLIENT_ID ""
    EPIC_LAUNCHER_CLIENT_SECRET ""
    EOS_CLIENT_ID ""
    EOS_CLIENT_SECRET ""
    EOS_DEPLOYMENT_ID ""
    PSYNET_SIGNING_KEY "")

set(ORBISEND_SERVICE_DEFAULTS_BODY "")
list(LENGTH ORBISEND_SERVICE_SETTINGS _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET ORBISEND_SERVICE_SETTINGS ${_i} _name)
    list(GET ORBISEND_SERVICE_SETTINGS ${_j} _value)
    set(ORBISEND_DEFAULT_${_name} "${_value}" CACHE STRING "Build-time default of the ${_name} service setting")
    string(APPEND ORBISEND_SERVICE_DEFAULTS_BODY
        "inline constexpr const char* kDefault_${_name} = R\"orbisend(${ORBISEND_DEFAULT_${_name}})orbisend\";\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/service_defaults.h.in
    ${CMAKE_BINARY_DIR}/generated/core/config/service_defaults.h @ONLY)
