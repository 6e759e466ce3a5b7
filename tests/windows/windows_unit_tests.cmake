# The unit tests that need neither pseudo-terminals nor fork, by their path
# under tests/ without ".cpp": built by the Windows build, run under Wine
# from the Linux build.
set(quorvane_windows_unit_tests
  agent/json_writer_test agent/origin_policy_test agent/requests_test
  common/option_parser_test common/utf8_test common/windows_command_line_test
  windows/usb_instance_id_test)
