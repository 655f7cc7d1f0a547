# Whether two builds of the package give the same fit_random_groups() fits,
# bit for bit: every field of the fit object, serialized, over a grid of
# designs (balanced and unbalanced, K = 2..6 and 40), methods (REML, ML, PM,
# DL), robust none and huber, features in columns and rows, tau2 held, the
# profile interval, one response, summaries and known variances, on 1 and
# 15 threads, with extreme, flat and NA-producing features. Each build runs
# in its own R process; errors count as results (their messages).
#   Rscript bench/same-bits-random.R OLD_LIB NEW_LIB
# (it runs fits on 15 threads: on a shared machine, under
# flock /tmp/vekra-bench.lock).
args <- commandArgs(TRUE)
if (length(args) == 3L && args[1L] == "--fits") {
  library(vekra, lib.loc = args[2L])
  mk <- function(sizes, p, seed, sds = NULL) {
    set.seed(seed)
    K <- length(sizes)
    g <- factor(rep(seq_len(K), sizes), labels = paste0("L", seq_len(K)))
    if (is.null(sds)) sds <- seq(1, 4, length.out = K)
    Y <- matrix(rnorm(sum(sizes) * p), sum(sizes)) * sds[g] + matrix(rnorm(K * p, sd = 0.8), K)[as.integer(g), , drop = FALSE]
    # extreme, flat and odd features
    if (p >= 12) {
      Y[, 1] <- Y[, 1] * 1e-150
      Y[, 2] <- Y[, 2] * 1e150
      Y[g == levels(g)[1], 3] <- 5                    # a group with no spread: NA statistics
      Y[, 4] <- rep(c(0, 1), length.out = nrow(Y))     # nearly equal variances
      Y[, 5] <- Y[, 5] * 0 + as.numeric(g) + rep(c(-1, 1), length.out = nrow(Y)) * 1e-3
      Y[, 6] <- 1e300 * sign(Y[, 6])
      Y[, 7] <- Y[, 7] + 1e8                           # a large offset
      Y[, 8] <- rnorm(nrow(Y)) * (as.numeric(g) == 2) * 1e6 + rnorm(nrow(Y))  # one dominant group
      Y[, 9] <- 2^-1070 * round(Y[, 9] * 4)           # subnormal
      Y[g == levels(g)[2], 10] <- 7                    # flat too
      Y[, 11] <- as.numeric(g) * 1e12 + rnorm(nrow(Y))  # huge between-group spread
      Y[, 12] <- rnorm(nrow(Y))                         # tau2 = 0 typically
    }
    colnames(Y) <- if (p <= 40) paste0("f", seq_len(p)) else NULL
    list(Y = Y, g = g)
  }
  designs <- list(
    bal2 = c(6, 6), unb2 = c(3, 9), bal3 = c(5, 5, 5), unb3 = c(2, 7, 4),
    bal4 = rep(6, 4), unb4 = c(3, 5, 8, 4), bal5 = rep(4, 5), unb5 = c(2, 3, 9, 4, 6),
    bal6 = rep(3, 6), unb6 = c(2, 2, 5, 8, 3, 12), big = rep(c(3, 4), 20)
  )
  fits <- list()
  add <- function(name, expr) {
    r <- tryCatch(suppressWarnings(expr), error = function(e) structure(conditionMessage(e), class = "fit_error"))
    fits[[name]] <<- r
  }
  for (thr in c(1L, 15L)) {
    vekra_threads(thr)
    for (dn in names(designs)) {
      sz <- designs[[dn]]
      p <- if (dn %in% c("bal4", "unb4")) 5000 else if (dn == "big") 300 else 700
      d <- mk(sz, p, seed = match(dn, names(designs)))
      for (method in c("REML", "ML", "PM", "DL")) {
        for (rob in c("none", "huber")) {
          if (rob == "huber" && !(dn %in% c("bal4", "unb5", "unb3")) && method != "REML") next
          pp <- if (rob == "huber") 300 else p
          Yc <- d$Y[, seq_len(pp), drop = FALSE]
          add(paste(thr, dn, method, rob, "cols", sep = "/"), fit_random_groups(Yc, g = d$g, method = method, robust = rob))
          if (method %in% c("REML", "PM") && rob == "none") {
            add(paste(thr, dn, method, rob, "rows", sep = "/"), fit_random_groups(t(Yc), g = d$g, method = method, robust = rob, features = "rows"))
          }
        }
      }
      small <- d$Y[, 1:40]
      add(paste(thr, dn, "tau2fixed", sep = "/"), fit_random_groups(small, g = d$g, tau2 = 0.3))
      add(paste(thr, dn, "tau2zero_ML", sep = "/"), fit_random_groups(small, g = d$g, tau2 = 0, method = "ML"))
      add(paste(thr, dn, "tau2fixed_ok", sep = "/"), fit_random_groups(small[, -9], g = d$g, tau2 = 0.3))
      add(paste(thr, dn, "tau2zero_ML_ok", sep = "/"), fit_random_groups(small[, -9], g = d$g, tau2 = 0, method = "ML"))
      add(paste(thr, dn, "profile", sep = "/"), fit_random_groups(small[, 11:30], g = d$g, profile = TRUE))
      add(paste(thr, dn, "level90", sep = "/"), fit_random_groups(small, g = d$g, level = 0.9, method = "ML"))
      for (j in c(1, 2, 7, 8, 11, 12, 13)) {
        add(paste(thr, dn, "single", j, sep = "/"), fit_random_groups(small[, j], g = d$g))
        add(paste(thr, dn, "singleML", j, sep = "/"), fit_random_groups(small[, j], g = d$g, method = "ML", level = 0.9))
        add(paste(thr, dn, "singleDL", j, sep = "/"), fit_random_groups(small[, j], g = d$g, method = "DL"))
      }
      m <- tapply(small[, 13], d$g, mean); s <- tapply(small[, 13], d$g, sd)
      add(paste(thr, dn, "summ", sep = "/"), fit_random_groups(means = m, sds = s, sizes = table(d$g)))
      add(paste(thr, dn, "known", sep = "/"), fit_random_groups(estimates = m, variances = s^2 / 4))
      add(paste(thr, dn, "knownPM", sep = "/"), fit_random_groups(estimates = m, variances = s^2 / 4, method = "PM"))
    }
  }
  saveRDS(lapply(fits, serialize, connection = NULL), args[3L])
  quit(save = "no")
}
stopifnot(length(args) == 2L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])
files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
for (i in 1:2) {
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--fits", shQuote(args[i]), shQuote(files[i])))
  if (status != 0) stop("the fits of ", args[i], " failed")
}
a <- readRDS(files[1L])
b <- readRDS(files[2L])
stopifnot(identical(names(a), names(b)))
same <- mapply(identical, a, b)
errors <- sum(vapply(a, function(x) inherits(unserialize(x), "fit_error"), NA))
cat(sprintf("%d of %d fits identical (%d of them errors)\n", sum(same), length(same), errors))
for (n in names(a)[!same]) {
  x <- unserialize(a[[n]])
  y <- unserialize(b[[n]])
  fields <- if (is.list(x) && is.list(y)) union(names(x), names(y)) else character()
  bad <- fields[!vapply(fields, function(f) identical(serialize(x[[f]], NULL), serialize(y[[f]], NULL)), NA)]
  cat(n, ":", if (length(bad)) bad else "differs", "\n")
}
