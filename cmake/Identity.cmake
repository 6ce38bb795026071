# The build's identity and configuration. Everything the app reads about itself comes from
# Info.json, which is generated here from these cache options and compiled into a small identity
# library. Two are made: `orvane_identity` (the configured build, installed and tested) and
# `orvane_identity_development` (the development build that scripts/run starts against the local
# service). An executable chooses one with its ORVANE_IDENTITY property (see src/core), so the
# development app shares every other object with the installed one.

set(ORVANE_BUNDLE_IDENTIFIER "com.orvane.mac" CACHE STRING
    "Bundle identifier; com.orvane.mac.dev marks the development build")
set(ORVANE_SHORT_VERSION "${PROJECT_VERSION}" CACHE STRING "User-visible version")
set(ORVANE_BUILD_NUMBER "1" CACHE STRING "Build number")
set(ORVANE_DISPLAY_NAME "Orvane" CACHE STRING "Name shown to the viewer")

# Service addresses. Empty leaves the key out, so the app uses the defaults below.
set(ORVANE_API_URL "" CACHE STRING "OrvaneAPIURL: the service's API endpoint")
set(ORVANE_MEDIA_BASE_URL "" CACHE STRING "OrvaneMediaBaseURL: origin of the media host")
set(ORVANE_IMAGE_BASE_URL "" CACHE STRING "OrvaneImageBaseURL: origin of the image host")
set(ORVANE_ANALYTICS_WRITE_KEY "" CACHE STRING "OrvaneAnalyticsWriteKey; empty turns usage reporting off")
set(ORVANE_ANALYTICS_ENDPOINT "" CACHE STRING "OrvaneAnalyticsEndpoint: base address of the analytics server")
set(ORVANE_CRASH_REPORTER_DSN "" CACHE STRING "OrvaneCrashReporterDSN: the error tracker's project address")
set(ORVANE_UPDATE_FEED_URL "" CACHE STRING "OrvaneUpdateFeedURL: the appcast feed")
set(ORVANE_INFO_OVERRIDES "" CACHE FILEPATH
    "Optional JSON object of string keys merged over the generated Info.json")
# The development build: the development identifier, every address on the local service here.
set(ORVANE_DEV_SERVICE_ORIGIN "http://127.0.0.1:47800" CACHE STRING
    "Origin of the local service that the development build (orvane-player-dev) talks to")

# The defaults used when a key is absent or empty. They live here and nowhere else.
set(ORVANE_DEFAULT_API_URL "https://cdn-api.orvane.com/graphql" CACHE STRING "Default API endpoint")
set(ORVANE_DEFAULT_MEDIA_BASE_URL "https://media.orvane.com" CACHE STRING "Default media origin")
set(ORVANE_DEFAULT_IMAGE_BASE_URL "https://images.orvane.com" CACHE STRING "Default image origin")
set(ORVANE_DEFAULT_ANALYTICS_ENDPOINT "https://analytics.orvane.com" CACHE STRING "Default analytics server")

function(_orvane_json_quote out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_orvane_info_set json_var key value)
  _orvane_json_quote(quoted "${value}")
  string(JSON updated SET "${${json_var}}" "${key}" "${quoted}")
  set(${json_var} "${updated}" PARENT_SCOPE)
endfunction()

set(_info "{}")
_orvane_info_set(_info CFBundleIdentifier "${ORVANE_BUNDLE_IDENTIFIER}")
_orvane_info_set(_info CFBundleShortVersionString "${ORVANE_SHORT_VERSION}")
_orvane_info_set(_info CFBundleVersion "${ORVANE_BUILD_NUMBER}")
_orvane_info_set(_info CFBundleDisplayName "${ORVANE_DISPLAY_NAME}")
foreach(pair
    "OrvaneAPIURL=ORVANE_API_URL" "OrvaneMediaBaseURL=ORVANE_MEDIA_BASE_URL"
    "OrvaneImageBaseURL=ORVANE_IMAGE_BASE_URL" "OrvaneAnalyticsWriteKey=ORVANE_ANALYTICS_WRITE_KEY"
    "OrvaneAnalyticsEndpoint=ORVANE_ANALYTICS_ENDPOINT" "OrvaneCrashReporterDSN=ORVANE_CRASH_REPORTER_DSN"
    "OrvaneUpdateFeedURL=ORVANE_UPDATE_FEED_URL")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 var)
  if(NOT "${${var}}" STREQUAL "")
    _orvane_info_set(_info "${key}" "${${var}}")
  endif()
endforeach()

if(ORVANE_INFO_OVERRIDES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVANE_INFO_OVERRIDES}")
  if(NOT EXISTS "${ORVANE_INFO_OVERRIDES}")
    message(FATAL_ERROR "ORVANE_INFO_OVERRIDES names ${ORVANE_INFO_OVERRIDES}, which does not exist")
  endif()
  file(READ "${ORVANE_INFO_OVERRIDES}" _overrides)
  string(JSON _type ERROR_VARIABLE _err TYPE "${_overrides}")
  if(_err OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "${ORVANE_INFO_OVERRIDES} must hold one JSON object of string values: ${_err}")
  endif()
  string(JSON _count LENGTH "${_overrides}")
  if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(i RANGE ${_last})
      string(JSON _key MEMBER "${_overrides}" ${i})
      string(JSON _type TYPE "${_overrides}" "${_key}")
      if(NOT _type STREQUAL "STRING")
        message(FATAL_ERROR "${ORVANE_INFO_OVERRIDES}: \"${_key}\" must be a string, not ${_type}")
      endif()
      string(JSON _value GET "${_overrides}" "${_key}")
      _orvane_info_set(_info "${_key}" "${_value}")
    endforeach()
  endif()
endif()

# The development build: the configured Info.json with the development identifier and the local
# service's addresses over it (its analytics key and error-tracker key are the ones scripts/run
# starts the service with).
set(_dev_info "${_info}")
string(REGEX REPLACE "/+$" "" _dev_origin "${ORVANE_DEV_SERVICE_ORIGIN}")
if(NOT _dev_origin MATCHES "^https?://[^/@]+$")
  message(FATAL_ERROR "ORVANE_DEV_SERVICE_ORIGIN must be scheme://host[:port], not ${ORVANE_DEV_SERVICE_ORIGIN}")
endif()
string(REGEX REPLACE "^(https?://)" "\\1local-public-key@" _dev_dsn "${_dev_origin}/errors/1")
_orvane_info_set(_dev_info CFBundleIdentifier "com.orvane.mac.dev")
_orvane_info_set(_dev_info OrvaneAPIURL "${_dev_origin}/graphql")
_orvane_info_set(_dev_info OrvaneMediaBaseURL "${_dev_origin}/media")
_orvane_info_set(_dev_info OrvaneImageBaseURL "${_dev_origin}/images")
_orvane_info_set(_dev_info OrvaneAnalyticsEndpoint "${_dev_origin}/analytics")
_orvane_info_set(_dev_info OrvaneAnalyticsWriteKey "local-write-key")
_orvane_info_set(_dev_info OrvaneUpdateFeedURL "${_dev_origin}/appcast.xml")
_orvane_info_set(_dev_info OrvaneCrashReporterDSN "${_dev_dsn}")

# Writes a C++ source that holds one Info.json. configure_file rewrites it only when it changed, so
# a re-configure with the same options recompiles and relinks nothing.
function(_orvane_write_info_source name json)
  if(json MATCHES "\\)info\"")
    message(FATAL_ERROR "Info.json may not contain the text )info\"")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/generated/${name}.json" "${json}\n")
  file(WRITE "${CMAKE_BINARY_DIR}/generated/${name}.cpp.new"
    "// Generated by cmake/Identity.cmake from the build's cache options.\n"
    "#include <QByteArray>\n\n"
    "namespace orvane {\n"
    "QByteArray embeddedInfoJson()\n{\n"
    "    return QByteArrayLiteral(R\"info(${json})info\");\n"
    "}\n"
    "} // namespace orvane\n")
  configure_file("${CMAKE_BINARY_DIR}/generated/${name}.cpp.new" "${CMAKE_BINARY_DIR}/generated/${name}.cpp"
                 COPYONLY)
endfunction()

_orvane_write_info_source(Info "${_info}")
_orvane_write_info_source(InfoDevelopment "${_dev_info}")
set(ORVANE_INFO_SOURCE "${CMAKE_BINARY_DIR}/generated/Info.cpp")
set(ORVANE_DEV_INFO_SOURCE "${CMAKE_BINARY_DIR}/generated/InfoDevelopment.cpp")
