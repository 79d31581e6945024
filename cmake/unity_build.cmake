# Unity builds: each target's sources compile in groups, so the headers and
# the templates they share (JSON, fmt, gtest, Asio) are parsed and generated
# once per group instead of once per file. On a two-core machine this halves
# the build. -DCMAKE_UNITY_BUILD=OFF builds file by file.
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

# Files that compile on their own: their file-local names (anonymous
# namespaces, static helpers, using-directives) would clash with a neighbour's
# in a group. Paths are relative to the source root.
set(CORVANE_UNITY_SKIP
  src/corvane/audit/audit_entry.cpp
  src/corvane/audit/audit_log.cpp
  src/corvane/audit/audit_log_readers.cpp
  src/corvane/companion/companion_main.cpp
  src/corvane/companion/first_run.cpp
  src/corvane/connectors/atlassian/atlassian_auth.cpp
  src/corvane/connectors/atlassian/atlassian_session.cpp
  src/corvane/connectors/connector_frame.cpp
  src/corvane/connectors/google/apps_script_client.cpp
  src/corvane/connectors/google/calendar_client.cpp
  src/corvane/connectors/google/calendar_client_writes.cpp
  src/corvane/connectors/google/calendar_connector_writes.cpp
  src/corvane/connectors/google/calendar_records.cpp
  src/corvane/connectors/google/contacts_connector_writes.cpp
  src/corvane/connectors/google/contacts_records.cpp
  src/corvane/connectors/google/docs_markdown.cpp
  src/corvane/connectors/google/docs_positions.cpp
  src/corvane/connectors/google/docs_requests.cpp
  src/corvane/connectors/google/drive_client_docs.cpp
  src/corvane/connectors/google/drive_connector_sheets.cpp
  src/corvane/connectors/google/gmail_client_drafts.cpp
  src/corvane/connectors/google/gmail_client_labels.cpp
  src/corvane/connectors/google/gmail_connector_labels.cpp
  src/corvane/connectors/google/gmail_connector_reads.cpp
  src/corvane/connectors/google/google_auth.cpp
  src/corvane/connectors/google/google_oauth.cpp
  src/corvane/connectors/local_files.cpp
  src/corvane/connectors/local_save.cpp
  src/corvane/connectors/salesforce/salesforce_auth.cpp
  src/corvane/connectors/salesforce/salesforce_client.cpp
  src/corvane/connectors/salesforce/salesforce_report_text.cpp
  src/corvane/connectors/slack/slack_client_messages.cpp
  src/corvane/connectors/slack/slack_connector_reads.cpp
  src/corvane/connectors/slack/slack_connector_tools.cpp
  src/corvane/connectors/slack/slack_connector_writes.cpp
  src/corvane/connectors/telegram/td_library.cpp
  src/corvane/connectors/telegram/telegram_auth.cpp
  src/corvane/connectors/telegram/telegram_chat_directory.cpp
  src/corvane/connectors/telegram/telegram_client.cpp
  src/corvane/connectors/telegram/telegram_connector.cpp
  src/corvane/content/html_convert.cpp
  src/corvane/content/html_tokenizer.cpp
  src/corvane/content/markdown_render.cpp
  src/corvane/control/companion_dialogs.cpp
  src/corvane/control/control_channel_clients.cpp
  src/corvane/control/control_channel_server.cpp
  src/corvane/daemon/connector_building.cpp
  src/corvane/daemon/daemon_main.cpp
  src/corvane/daemon/google_contacts_tasks_builders.cpp
  src/corvane/daemon/local_web_start.cpp
  src/corvane/daemon/org_web_start.cpp
  src/corvane/daemon/salesforce_builders.cpp
  src/corvane/daemon/separation_elevation.cpp
  src/corvane/daemon/separation_membership.cpp
  src/corvane/daemon/service_builders.cpp
  src/corvane/daemon/settings_file.cpp
  src/corvane/daemon/settings_wiring.cpp
  src/corvane/daemon/telegram_builders.cpp
  src/corvane/mcp/mcp_dispatcher.cpp
  src/corvane/mcp/mcp_endpoint.cpp
  src/corvane/mcp/mcp_sessions.cpp
  src/corvane/mcp/oauth_client_registry.cpp
  src/corvane/mcp/oauth_endpoints.cpp
  src/corvane/mcp/org_authorization_server.cpp
  src/corvane/mcp/org_oauth.cpp
  src/corvane/org/org_bundle_signing.cpp
  src/corvane/org/sealed_refresh_store.cpp
  src/corvane/paths.cpp
  src/corvane/policy/gate_interaction.cpp
  src/corvane/policy/gate_proposals.cpp
  src/corvane/privacy/pii_detector.cpp
  src/corvane/privacy/privacy_filter.cpp
  src/corvane/privacy/privacy_labels.cpp
  src/corvane/privilege_separation.cpp
  src/corvane/web/http/http_message.cpp
  src/corvane/web/http/http_server.cpp
  src/corvane/web/http/multipart.cpp
  src/corvane/web/http/state_stream.cpp
  src/corvane/web/org/connect_telegram.cpp
  src/corvane/web/org/idp_round_trip.cpp
  src/corvane/web/org/org_idp_step_up.cpp
  src/corvane/web/org/org_install_policy.cpp
  src/corvane/web/org/org_settings_pages.cpp
  src/corvane/web/org/routes_connect.cpp
  src/corvane/web/org/routes_downloads.cpp
  src/corvane/web/org/routes_org_approvals.cpp
  src/corvane/web/org/routes_org_identity.cpp
  src/corvane/web/org/routes_org_settings.cpp
  src/corvane/web/settings/settings_routes_bespoke.cpp
  src/corvane/web/step_up/companion_hooks.cpp
  src/corvane/web/step_up/security_routes.cpp
  src/corvane/web/step_up/step_up_checks.cpp
  src/corvane/web/step_up/step_up_config.cpp
  src/corvane/web/step_up/webauthn_ceremonies.cpp
  src/corvane/web/step_up/webauthn_store.cpp
  tests/fakes/atlassian_fake_confluence.cpp
  tests/fakes/atlassian_fake_jira.cpp
  tests/fakes/gmail_fake.cpp
  tests/fakes/google_oauth_fake.cpp
  tests/fakes/rest_fake.cpp
  tests/fakes/salesforce_fake.cpp
  tests/fakes/slack_fake.cpp
  tests/fakes/slack_oauth_fake.cpp
  tests/unit/corvane/audit/audit_export_test.cpp
  tests/unit/corvane/audit/audit_forwarder_test.cpp
  tests/unit/corvane/connectors/calendar_client_test.cpp
  tests/unit/corvane/connectors/calendar_connector_service_test.cpp
  tests/unit/corvane/connectors/drive_client_docs_test.cpp
  tests/unit/corvane/connectors/drive_client_sheets_test.cpp
  tests/unit/corvane/connectors/drive_client_test.cpp
  tests/unit/corvane/connectors/drive_connector_test.cpp
  tests/unit/corvane/connectors/drive_connector_writes_test.cpp
  tests/unit/corvane/connectors/gmail_client_test.cpp
  tests/unit/corvane/connectors/gmail_connector_writes_test.cpp
  tests/unit/corvane/connectors/telegram_client_test.cpp
  tests/unit/corvane/content/html_convert_test.cpp
  tests/unit/corvane/content/html_tokenizer_test.cpp
  tests/unit/corvane/control/control_channel_clients_test.cpp
  tests/unit/corvane/control/control_channel_test.cpp
  tests/unit/corvane/control/daemon_channel_test.cpp
  tests/unit/corvane/daemon/apps_script_builders_test.cpp
  tests/unit/corvane/daemon/connector_building_test.cpp
  tests/unit/corvane/daemon/google_contacts_tasks_builders_test.cpp
  tests/unit/corvane/daemon/separation_audit_test.cpp
  tests/unit/corvane/daemon/service_builders_test.cpp
  tests/unit/corvane/mcp/mcp_cancellation_test.cpp
  tests/unit/corvane/mcp/mcp_dispatcher_test.cpp
  tests/unit/corvane/mcp/mcp_endpoint_test.cpp
  tests/unit/corvane/mcp/mcp_sessions_test.cpp
  tests/unit/corvane/mcp/org_authorization_server_test.cpp
  tests/unit/corvane/policy/addresses_test.cpp
  tests/unit/corvane/policy/auto_accept_test.cpp
  tests/unit/corvane/policy/catalogue_test.cpp
  tests/unit/corvane/policy/conditions_test.cpp
  tests/unit/corvane/policy/describe_test.cpp
  tests/unit/corvane/policy/engine_test.cpp
  tests/unit/corvane/policy/gate_proposals_test.cpp
  tests/unit/corvane/policy/gate_registry_test.cpp
  tests/unit/corvane/policy/propose_test.cpp
  tests/unit/corvane/policy/scopes_test.cpp
  tests/unit/corvane/policy/store_test.cpp
  tests/unit/corvane/web/approvals/approval_card_test.cpp
  tests/unit/corvane/web/approvals/approval_list_page_test.cpp
  tests/unit/corvane/web/approvals/web_approval_ui_test.cpp
  tests/unit/corvane/web/approvals/web_prompt_test.cpp
  tests/unit/corvane/web/http/org_sessions_test.cpp
  tests/unit/corvane/web/http/page_shell_test.cpp
  tests/unit/corvane/web/http/request_layers_test.cpp
  tests/unit/corvane/web/http/router_test.cpp
  tests/unit/corvane/web/http/state_stream_test.cpp
  tests/unit/corvane/web/org/org_install_policy_test.cpp
  tests/unit/corvane/web/org/routes_connect_test.cpp
  tests/unit/corvane/web/org/routes_downloads_test.cpp
  tests/unit/corvane/web/org/routes_org_approvals_test.cpp
  tests/unit/corvane/web/org/routes_org_identity_test.cpp
  tests/unit/corvane/web/org/routes_org_security_test.cpp
  tests/unit/corvane/web/org/routes_org_settings_test.cpp
  tests/unit/corvane/web/settings/settings_routes_test.cpp
  tests/unit/corvane/web/step_up/security_routes_test.cpp
  tests/unit/corvane/web/step_up/step_up_config_test.cpp
  tests/unit/corvane/web/step_up/step_up_decide_test.cpp
  tests/unit/corvane/web/step_up/step_up_test.cpp
)

# Marks the skipped files in every directory that may add them to a target.
function(corvane_apply_unity_skips)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_queue ${PROJECT_SOURCE_DIR})
  while(_queue)
    list(POP_FRONT _queue _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    list(APPEND _queue ${_subdirs})
  endwhile()
  list(TRANSFORM CORVANE_UNITY_SKIP PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _files)
  if(_files)
    set_source_files_properties(${_files} DIRECTORY ${_dirs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
