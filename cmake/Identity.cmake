# The build's identity and configuration. Everything the app reads about itself comes from
# Info.json, which is generated here from these cache options and embedded as a resource.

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

set(ORVANE_INFO_JSON "${CMAKE_BINARY_DIR}/generated/Info.json")
# COPYONLY rewrites the file only when it changed, so a re-configure does not force a relink.
file(WRITE "${CMAKE_BINARY_DIR}/generated/Info.json.new" "${_info}\n")
configure_file("${CMAKE_BINARY_DIR}/generated/Info.json.new" "${ORVANE_INFO_JSON}" COPYONLY)
