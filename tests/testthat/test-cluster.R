# Fits split across the workers of a PSOCK cluster: each worker is sent its
# own features only; a call never hands back the results of another (a
# reply left by an interrupted call is dropped, a worker left halfway
# through a message is refused); clusters that cannot serve are refused with
# a message that names the function and says what to do.

skip_without_workers <- function() {
  # starting R processes is left out of R CMD check (and Windows)
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "under R CMD check")
  skip_on_os("windows")
}

# The library paths of a cluster's workers: the call is sent as an
# expression, since .libPaths sent as a function is a copy whose paths are
# its own, and a closure made here would carry its environment, and with it
# the package's namespace, to the workers.
set_worker_libraries <- function(cl, paths) {
  invisible(parallel::clusterCall(cl, eval, bquote(.libPaths(.(paths)))))
}

# A cluster whose workers load this session's library; the caller stops it.
make_cluster <- function(n) {
  cl <- parallel::makeCluster(n)
  set_worker_libraries(cl, .libPaths())
  cl
}

fields <- c("effects", "se", "df", "means", "sigma2", "var_means", "grand_mean", "F", "p.value")
expect_same_fit <- function(fit, ref) {
  for (f in fields) expect_identical(fit[[f]], ref[[f]], label = f)
  expect_identical(fit$robust, ref$robust)
}

test_that("each worker is sent its own features, not the whole response", {
  skip_without_workers()
  cl <- make_cluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  set.seed(21)
  Y <- matrix(rnorm(200 * 400), 200)    # 640 kB
  g <- rep(1:4, 50)
  whole <- length(serialize(Y, NULL))
  # what parallel writes to each worker's connection
  sent <- new.env()
  tracer <- bquote(if (identical(data$type, "EXEC")) {
    assign("bytes", c(get("bytes", envir = .(sent)), length(serialize(data, NULL))), envir = .(sent))
  })
  invisible(suppressMessages(trace("sendData", tracer = tracer, where = asNamespace("parallel"), print = FALSE)))
  on.exit(suppressMessages(untrace("sendData", where = asNamespace("parallel"))), add = TRUE)
  for (features in c("columns", "rows")) {
    y <- if (features == "rows") t(Y) else Y
    sent$bytes <- numeric(0)
    fit <- fit_group_effects(y, g, features = features, cl = cl)
    expect_same_fit(fit, fit_group_effects(y, g, features = features))
    # half the features each, with the codes and a few small arguments
    expect_length(sent$bytes, 2L)
    expect_true(all(sent$bytes > 0.5 * whole & sent$bytes < 0.5 * whole + 8e3),
                label = sprintf("%s: %s bytes sent to the workers, for %d in the whole response",
                                features, paste(sent$bytes, collapse = " and "), whole))
  }
})

test_that("a reply left on a worker's connection is dropped, not taken for this call's", {
  skip_without_workers()
  cl <- make_cluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  set.seed(22)
  Y <- matrix(rnorm(30 * 8), 30)
  g <- rep(c("a", "b", "c"), 10)
  ref <- fit_group_effects(Y, g)
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  # replies of the shape of a fit, and of another, left unread
  send_call(cl[[1]], function(f) f, list(fit_group_effects(Y + 1, g, robust = "huber")))
  send_call(cl[[2]], function() "not a fit", list())
  send_call(cl[[2]], function() stop("a failed call"), list())
  expect_same_fit(fit_group_effects(Y, g, cl = cl), ref)
  # and nothing is left behind for the next user of the cluster
  expect_identical(parallel::clusterCall(cl, function() "next"), list("next", "next"))
  expect_same_fit(fit_group_effects(Y, g, cl = cl), ref)
})

test_that("after an interrupted cluster fit the next one gets its own results", {
  skip_without_workers()
  setup <- c(
    "cl <- parallel::makeCluster(2L)",
    "set.seed(23)",
    "g <- rep(1:4, 100)",
    "long <- matrix(rnorm(400 * 240), 400)",         # biweight: seconds per worker
    "again <- matrix(rnorm(400 * 240), 400)",
    "other <- matrix(rnorm(30 * 5), 30); h <- rep(1:3, 10)",
    "invisible(fit_group_effects(other, h, cl = cl))"  # the workers have loaded the package
  )
  then <- c(
    "fit <- fit_group_effects(again, g, cl = cl)",
    "ref <- fit_group_effects(again, g)",
    "mark('same shape', identical(fit$means, ref$means) && identical(fit$p.value, ref$p.value) && identical(fit$robust, 'none'))",
    "fit <- tryCatch(fit_group_effects(other, h, cl = cl), error = function(e) NULL)",
    "mark('other shape', identical(fit$effects, fit_group_effects(other, h)$effects))",
    "parallel::stopCluster(cl)"
  )
  res <- interrupt_child(setup, "fit_group_effects(long, g, robust = 'biweight', cl = cl)",
                         after = 1, timeout = 10, then = then, then_timeout = 180)
  expect_true(res$started)
  expect_identical(res$marks[-1], c("interrupted", "continued TRUE", "same shape TRUE", "other shape TRUE", "done"))
})

test_that("a worker left halfway through a job by an interrupt is refused, not waited for", {
  skip_without_workers()
  setup <- c(
    "cl <- parallel::makeCluster(1L)",
    "Y <- matrix(rnorm(4e6), 2e6, 2); g <- rep(1:2, 1e6)",
    # the worker sleeps and reads nothing, so that sending 32 MB blocks
    "utils::getFromNamespace('sendCall', 'parallel')(cl[[1]], Sys.sleep, list(4))"
  )
  then <- c(
    "res <- tryCatch({ fit_group_effects(Y, g, cl = cl); 'fitted' }, error = conditionMessage)",
    "mark('next call:', res)",
    "ok <- tryCatch({ fit_group_effects(Y[, 1], g, cl = parallel::makeCluster(1L)); 'fitted' }, error = conditionMessage)",
    "mark('new cluster:', ok)"
  )
  res <- interrupt_child(setup, "fit_group_effects(Y, g, cl = cl)", after = 1, timeout = 10,
                         then = then, then_timeout = 30)
  expect_true(res$started)
  expect_identical(res$marks[2:3], c("interrupted", "continued TRUE"))
  expect_match(res$marks[4], paste0("^next call: fit_group_effects\\(\\): 'cl' worker 1 was left halfway through receiving a job ",
                                    "by an interrupted call; .*parallel::stopCluster\\(\\) and make a new one"))
  expect_identical(res$marks[5:6], c("new cluster: fitted", "done"))
})

test_that("clusters that cannot serve are refused, naming the function and what to do", {
  skip_without_workers()
  set.seed(24)
  Y <- matrix(rnorm(60 * 40), 60)
  g <- rep(1:3, 20)
  stopped <- parallel::makeCluster(1L)
  parallel::stopCluster(stopped)
  cases <- list(
    list(structure(list(), class = c("SOCKcluster", "cluster")), "'cl' is a cluster without workers; a cluster with at least one worker"),
    list(structure(list(1, 2), class = "cluster"), "'cl'\\[\\[1\\]\\] is a double vector; the workers of a cluster from parallel::makeCluster\\(\\)"),
    list(structure(list(structure(list(rank = 1), class = "MPInode")), class = "cluster"), "'cl'\\[\\[1\\]\\] is a node of class 'MPInode'"),
    list(stopped, "'cl'\\[\\[1\\]\\] has a closed connection; a running cluster is expected"),
    list(2, "'cl' is a double vector; a cluster from parallel::makeCluster\\(\\) is expected")
  )
  for (cs in cases) {
    expect_error(fit_group_effects(Y, g, cl = cs[[1]]), paste0("^fit_group_effects\\(\\): ", cs[[2]]), info = cs[[2]])
  }

  # a worker without the package says so, with the library to add
  skip_if(any(dir.exists(file.path(c(.Library, .Library.site), "vekra"))), "vekra is in R's own library")
  bare <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(bare), add = TRUE)
  empty <- tempfile("empty-")
  dir.create(empty)
  set_worker_libraries(bare, empty)
  expect_error(fit_group_effects(Y, g, cl = bare),
               sprintf("^fit_group_effects\\(\\): 'cl' worker 1 \\(.*\\) cannot load vekra: it is not installed in the worker's library paths .*parallel::clusterCall\\(cl, .libPaths, \"%s\"\\)",
                       dirname(find.package("vekra"))))
  set_worker_libraries(bare, .libPaths())
  expect_same_fit(fit_group_effects(Y, g, cl = bare), fit_group_effects(Y, g))

  # a worker killed in the middle of a call
  cl <- make_cluster(2L)
  on.exit({
    parallel::stopCluster(cl[1])
    close(cl[[2]]$con)
  }, add = TRUE)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  long <- matrix(rnorm(400 * 120), 400)
  system(sprintf("sleep 1; kill -9 %d", pids[2L]), wait = FALSE)
  expect_error(fit_group_effects(long, rep(1:4, 100), robust = "biweight", cl = cl),
               "^fit_group_effects\\(\\): 'cl' worker 2 stopped answering \\(.+\\); the cluster cannot be used again: stop the other workers with parallel::stopCluster\\(cl\\[-2\\]\\)")
  expect_error(fit_group_effects(Y, g, cl = cl), "^fit_group_effects\\(\\): 'cl' worker 2 stopped answering in an earlier call \\(.+\\); .*parallel::stopCluster\\(cl\\[-2\\]\\)")
  # the worker that is left still serves
  expect_same_fit(fit_group_effects(Y, g, cl = cl[1]), fit_group_effects(Y, g))
})
