# Included by the check scripts: problem(text) reports a failed check and lets the script go on
# to the next one; the script ends with a fatal error when `failed` is set. A function, not a
# macro: a macro would read the text's backslashes (a Windows path) as escapes.
set(failed 0)
function(problem text)
  message(SEND_ERROR "${text}")
  set(failed 1 PARENT_SCOPE)
endfunction()
