# Child R processes under limits: the code runs under `timeout` (a hang ends
# the child, and fails its test, instead of the suite), with extra
# environment variables and, optionally, limits in kB on its address space
# (`ulimit -v`) and its stack (`ulimit -s`, which is also the stack of every
# thread unless OMP_STACKSIZE says otherwise). Returns list(status, output),
# stdout and stderr together. timeout also ends the child's own children
# (forks included): they share its process group.
limited_child <- function(code, env = character(0), address_space = NULL, stack = NULL,
                          seconds = 60) {
  script <- tempfile("vekra-child-", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(vekra))", code), script)
  cmd <- sprintf("exec timeout -k 5 %d %s --vanilla %s", seconds,
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  if (!is.null(stack)) cmd <- sprintf("ulimit -s %d && %s", stack, cmd)
  if (!is.null(address_space)) cmd <- sprintf("ulimit -v %d && %s", address_space, cmd)
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
           if (length(env)) paste0(names(env), "=", shQuote(env)))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE,
                                  env = env))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), output = out)
}

skip_without_timeout <- function() {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("timeout")), "no timeout command")
}
