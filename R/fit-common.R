# Shared pieces of the fits: their model frame, the warning given when an
# iteration stops unconverged, the printing of convergence, and their
# control settings.

#' @importFrom stats mad median printCoefmat pnorm
NULL

# The model frame of a fit's formula interface, as lm() builds it: the
# arguments `keep` of the fit's call (match.call(expand.dots = FALSE); data,
# subset, weights, na.action as given), with `formula` and, when given,
# `na.action` in place of the call's, evaluated in `env`, the caller's frame.
fit_frame <- function(call, formula, keep, env, na.action = NULL) {
  mf <- call[c(1L, match(keep, names(call), 0L))]
  mf$formula <- formula
  mf$drop.unused.levels <- TRUE
  if (!is.null(na.action)) mf$na.action <- na.action
  mf[[1L]] <- quote(stats::model.frame)
  eval(mf, env)
}

# The one warning of every fit that returns `converged = FALSE`, which means
# that its estimating equations do not hold at the value it returns: `how`
# says how the iteration stopped, `where` which part of the fit (each "" or a
# phrase that follows the words "no convergence").
warn_unconverged <- function(fn, how = "", where = "") {
  words <- paste(c("no convergence", how[nzchar(how)], where[nzchar(where)]), collapse = " ")
  warning(sprintf("%s(): %s; the estimating equations do not hold at the returned value", fn, words),
          call. = FALSE)
}

# How an iteration that stopped without converging ended: after `iterations`
# steps, with the last `change` of its estimate (NA if none).
stopped_after <- function(iterations, change = NA_real_) {
  sprintf("in %d iterations%s", iterations, if (is.na(change)) "" else sprintf(" (last change %.3g)", change))
}

# How a Newton iteration (fit$status, $iterations, $step: the largest Newton
# step at the returned estimate) stopped without converging.
newton_stopped <- function(fit) {
  at <- if (is.na(fit$step)) "" else sprintf(" (largest Newton step %.3g at the returned estimate)", fit$step)
  switch(fit$status,
    maxit = sprintf("in %d iterations%s", fit$iterations, at),
    stalled = sprintf("after %d iterations: no step lowers the objective%s; the best point found is returned",
                      fit$iterations, at),
    singular = sprintf("after %d iterations: the information is singular", fit$iterations),
    start = "the objective is not finite at the start",
    sprintf("after %d iterations%s", fit$iterations, at))
}

# "in groups "a", "b", "c" and 4 more": at most `shown` groups by name.
in_groups <- function(groups, shown = 5L) {
  more <- length(groups) - shown
  sprintf("in group%s %s%s", if (length(groups) > 1L) "s" else "",
          paste(dQuote(utils::head(groups, shown), FALSE), collapse = ", "),
          if (more > 0L) sprintf(" and %d more", more) else "")
}

format_tuning <- function(tuning) {
  paste(sprintf("%s = %s", names(tuning), format(tuning, digits = 7)), collapse = ", ")
}

print_convergence <- function(x) {
  cat(sprintf("%s after %d iteration%s\n",
              if (x$converged) "Converged" else "NOT converged",
              x$iterations, if (x$iterations == 1L) "" else "s"))
}

#' Control settings of the iterative fits
#'
#' One object with the tolerances, iteration limits and tuning constants of
#' a fit, given as `control =` to [fit_group_effects()], [fit_hetero_lm()],
#' [fit_variance_model()], [fit_random_groups()], [fit_huber_scale()] and
#' [fit_biweight_scale()], as [robustbase::lmrob.control()] is to `lmrob()`
#' and [nlme::glsControl()] to `gls()`. A setting left `NULL` keeps the
#' fit's own default (which differs between fits: see each fit's `tol` and
#' `maxit`); a fit ignores the settings that it does not use. The
#' per-argument forms (`tol =`, `maxit =`, `k =`, `c =`) keep working and
#' give the same fit; a setting may be given in one place only.
#'
#' @param tol Convergence tolerance: a positive number.
#' @param maxit Largest number of iterations: a whole number of at least 1.
#' @param k Huber's tuning constant (the Huber fits of [fit_group_effects()]
#'   and [fit_random_groups()], and [fit_huber_scale()]): a positive number.
#' @param c The biweight's tuning constant of [fit_biweight_scale()]: a
#'   positive number.
#' @return An object of class `"vekra_control"`: a list of the settings
#'   given (those left `NULL` are absent).
#' @examples
#' ctl <- vekra_control(tol = 1e-12, maxit = 500)
#' fit <- fit_group_effects(count ~ spray, data = InsectSprays, robust = "huber", control = ctl)
#' identical(coef(fit), coef(fit_group_effects(count ~ spray, data = InsectSprays,
#'                                             robust = "huber", tol = 1e-12, maxit = 500)))
#' @export
vekra_control <- function(tol = NULL, maxit = NULL, k = NULL, c = NULL) {
  control_settings(list(tol = tol, maxit = maxit, k = k, c = c), "vekra_control", "")
}

#' @export
print.vekra_control <- function(x, ...) {
  cat("Control settings of vekra's fits:",
      if (length(x)) paste(names(x), vapply(x, format, ""), sep = " = ", collapse = ", ")
      else "the defaults of each fit", "\n")
  invisible(x)
}

# The settings of a control list checked (each named `prefix` plus its name
# in errors of `fn`) and the NULL ones dropped.
control_settings <- function(x, fn, prefix) {
  check <- list(
    tol = function(v, arg) {
      v <- as_real_scalar(v, fn, arg)
      if (!is.finite(v) || v <= 0) stop_arg(fn, arg, sprintf("is %s", format(v)), "a positive tolerance is expected")
      v
    },
    maxit = function(v, arg) {
      v <- as_count(v, fn, arg)
      if (v < 1L) stop_arg(fn, arg, "is 0", "at least one iteration is needed")
      v
    },
    k = function(v, arg) positive_scalar(v, fn, arg),
    c = function(v, arg) positive_scalar(v, fn, arg))
  known <- names(check)
  nm <- names(x) %||% rep("", length(x))
  odd <- which(!nm %in% known | duplicated(nm))
  if (length(odd)) {
    what <- if (nm[odd[1L]] == "") "holds an unnamed setting"
            else sprintf("holds the setting %s%s", dQuote(nm[odd[1L]], FALSE), if (nm[odd[1L]] %in% known) " twice" else "")
    stop_arg(fn, sub("\\$$", "", prefix), what,
             sprintf("settings named once each among %s (see ?vekra_control)", paste(known, collapse = ", ")))
  }
  x <- x[!vapply(x, is.null, NA)]
  for (nm in names(x)) x[[nm]] <- check[[nm]](x[[nm]], paste0(prefix, nm))
  structure(x, class = "vekra_control")
}

# Takes the settings of `control` (a vekra_control() object or a plain list)
# that the calling fit uses, `settings`, into the fit's own arguments of
# those names in `env`; an argument that the call gives too is an error.
use_control <- function(control, fn, settings, env = parent.frame()) {
  if (is.null(control)) return(invisible())
  if (!is.list(control) || (is.object(control) && !inherits(control, "vekra_control"))) {
    stop_arg(fn, "control", paste("is", kind_of(control)), "a list from vekra_control() is expected")
  }
  control <- if (inherits(control, "vekra_control")) unclass(control) else unclass(control_settings(control, fn, "control$"))
  for (nm in intersect(settings, names(control))) {
    if (!eval(call("missing", as.name(nm)), env)) {
      stop_arg(fn, "control", sprintf("sets '%s', which the call gives too", nm),
               sprintf("'%s' given once, as an argument or in 'control'", nm))
    }
    assign(nm, control[[nm]], envir = env)
  }
  invisible()
}
