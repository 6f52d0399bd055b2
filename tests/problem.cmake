# Included by the check scripts: problem(text) reports a failed check and lets the script go on
# to the next one; the script ends with a fatal error when `failed` is set.
set(failed 0)
macro(problem text)
  message(SEND_ERROR "${text}")
  set(failed 1)
endmacro()
