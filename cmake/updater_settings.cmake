# Checks the updater's build settings: the feed is one HTTPS address of the release host's latest download, the
# key the Base64 of a minisign public-key file. A Release build must carry real values, not the test defaults.
if(NOT KIV_UPDATER_FEED MATCHES "^https://[^/?#@ ]+/([^?# ]*/)?releases/latest/download/latest\\.json$")
  message(FATAL_ERROR "KIV_UPDATER_FEED must be an https:// address ending /releases/latest/download/latest.json "
                      "(got \"${KIV_UPDATER_FEED}\")")
endif()
string(LENGTH "${KIV_UPDATER_PUBKEY}" _kiv_key_len)
# "untrusted comment: minisign public key <id>\n" + the 56-character key line + "\n", Base64: 148 to 152 characters.
if(NOT KIV_UPDATER_PUBKEY MATCHES "^dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg[A-Za-z0-9+/]+=*$"
   OR _kiv_key_len LESS 148 OR _kiv_key_len GREATER 152)
  message(FATAL_ERROR "KIV_UPDATER_PUBKEY must be the Base64 of a minisign public-key file "
                      "(base64 -w0 minisign.pub)")
endif()
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  if(KIV_UPDATER_FEED STREQUAL KIV_UPDATER_TEST_FEED OR KIV_UPDATER_PUBKEY STREQUAL KIV_UPDATER_TEST_PUBKEY)
    message(FATAL_ERROR "A Release build needs the real updater settings: set KIV_UPDATER_FEED and "
                        "KIV_UPDATER_PUBKEY (the test values cannot verify any release)")
  endif()
endif()
