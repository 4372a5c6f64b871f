# The application-information file, read by the program at run time (AppInfo). Versions come from
# the build; the service credentials are supplied by whoever packages the program, as cache
# values, and are never compiled into the code. Without them the features that need them say so
# and stay off.
set(TOVRA_BUILD_NUMBER "1" CACHE STRING "Build number of this build")
if(NOT TOVRA_BUILD_NUMBER MATCHES "^[1-9][0-9]*$" OR TOVRA_BUILD_NUMBER GREATER 2147483647)
  message(FATAL_ERROR "TOVRA_BUILD_NUMBER must be a positive integer, not '${TOVRA_BUILD_NUMBER}'")
endif()
# The update host whose "/updates/policy.json" names the lowest build still supported (the
# version gate); empty: the gate keeps its cached decision and never fetches.
set(TOVRA_UPDATE_POLICY_HOST "" CACHE STRING "Base address (https://host) of the update policy")
set(TOVRA_GOOGLE_OAUTH_CLIENT_ID "" CACHE STRING "Google OAuth client identifier")
set(TOVRA_GOOGLE_OAUTH_CLIENT_SECRET "" CACHE STRING "Google OAuth client secret")
set(TOVRA_ANALYTICS_MEASUREMENT_ID "" CACHE STRING "Analytics measurement identifier")
set(TOVRA_ANALYTICS_API_SECRET "" CACHE STRING "Analytics Measurement Protocol API secret")
set(TOVRA_ANALYTICS_ENDPOINT "https://www.google-analytics.com" CACHE STRING "Analytics endpoint base")
set(TOVRA_UPDATE_FEED_URL "" CACHE STRING "https address of the update feed (empty: no update checks)")
# The maker's site, whose /agreement/ and /privacy/ pages (/en/… in English) the onboarding links.
set(TOVRA_SITE_URL "" CACHE STRING "https address of the maker's site (empty: the terms links open nothing)")

function(tovra_json_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

tovra_json_escape(TOVRA_APPINFO_SHORT_VERSION "${PROJECT_VERSION}")
tovra_json_escape(TOVRA_APPINFO_BUILD_NUMBER "${TOVRA_BUILD_NUMBER}")
tovra_json_escape(TOVRA_APPINFO_GOOGLE_OAUTH_CLIENT_ID "${TOVRA_GOOGLE_OAUTH_CLIENT_ID}")
tovra_json_escape(TOVRA_APPINFO_GOOGLE_OAUTH_CLIENT_SECRET "${TOVRA_GOOGLE_OAUTH_CLIENT_SECRET}")
tovra_json_escape(TOVRA_APPINFO_ANALYTICS_MEASUREMENT_ID "${TOVRA_ANALYTICS_MEASUREMENT_ID}")
tovra_json_escape(TOVRA_APPINFO_ANALYTICS_API_SECRET "${TOVRA_ANALYTICS_API_SECRET}")
tovra_json_escape(TOVRA_APPINFO_ANALYTICS_ENDPOINT "${TOVRA_ANALYTICS_ENDPOINT}")
tovra_json_escape(TOVRA_APPINFO_UPDATE_POLICY_HOST "${TOVRA_UPDATE_POLICY_HOST}")
tovra_json_escape(TOVRA_APPINFO_UPDATE_FEED_URL "${TOVRA_UPDATE_FEED_URL}")
tovra_json_escape(TOVRA_APPINFO_SITE_URL "${TOVRA_SITE_URL}")

# Beside the programs as in an installation: <prefix>/bin/tovra reads <prefix>/share/tovra/.
configure_file(${PROJECT_SOURCE_DIR}/cmake/appinfo.json.in ${CMAKE_BINARY_DIR}/share/tovra/appinfo.json @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/share/tovra/appinfo.json DESTINATION share/tovra)
