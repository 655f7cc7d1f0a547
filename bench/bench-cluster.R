# What a cluster fit of fit_group_effects() sends to its workers: the bytes
# of every job parallel writes to a worker's connection (serialize() size of
# the message, counted by a trace on parallel's sendData), and the elapsed
# time of the fit against the fit in this session, for a response of about
# 76 MB (10,000 observations x 950 features, 4 groups) on 4 workers, with
# the features in columns and in rows.
#
#   Rscript bench/bench-cluster.R [LIB]
#
# LIB is a library that holds the package (by default the installed one).
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(normalizePath(args[1]), .libPaths()))
library(vekra)
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = ":"))   # for the workers
workers <- 4L
set.seed(1)
Y <- matrix(rnorm(1e4 * 950), 1e4)
g <- rep(1:4, length.out = nrow(Y))
cl <- parallel::makeCluster(workers)
invisible(parallel::clusterCall(cl, eval, bquote(.libPaths(.(.libPaths())))))
sent <- new.env()
sent$bytes <- numeric(0)
tracer <- bquote(if (identical(data$type, "EXEC")) {
  assign("bytes", c(get("bytes", envir = .(sent)), length(serialize(data, NULL))), envir = .(sent))
})
invisible(suppressMessages(trace("sendData", tracer = tracer, where = asNamespace("parallel"), print = FALSE)))
invisible(fit_group_effects(Y[1:8, 1:2], g[1:8], cl = cl))   # the workers load the package
cat(sprintf("vekra %s from %s; response %.1f MB (%d x %d), %d workers\n",
            utils::packageVersion("vekra"), dirname(find.package("vekra")),
            length(serialize(Y, NULL)) / 1e6, nrow(Y), ncol(Y), workers))
for (features in c("columns", "rows")) {
  y <- if (features == "rows") t(Y) else Y
  sent$bytes <- numeric(0)
  t_cluster <- system.time(split <- fit_group_effects(y, g, features = features, cl = cl))[["elapsed"]]
  bytes <- sent$bytes
  t_local <- system.time(here <- fit_group_effects(y, g, features = features))[["elapsed"]]
  same <- identical(split$effects, here$effects) && identical(split$p.value, here$p.value)
  cat(sprintf("features in %-7s sent per worker: %s MB (total %.1f MB); cluster %.2f s, here %.2f s; same bits: %s\n",
              features, paste(sprintf("%.1f", bytes / 1e6), collapse = ", "), sum(bytes) / 1e6,
              t_cluster, t_local, same))
}
suppressMessages(untrace("sendData", where = asNamespace("parallel")))
parallel::stopCluster(cl)
