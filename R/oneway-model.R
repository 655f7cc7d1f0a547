# The one-way fit as a model object: its formula, terms, frame and design,
# update(), sigma(), df.residual(), deviance(), augment(), and the methods
# that let emmeans build its reference grid from the fit.

#' Model plumbing of one-way fits
#'
#' `formula()` and `terms()` give the model `response ~ group` (for a fit
#' of `fit_group_effects(y, g)`, `y ~ g`); `model.frame()` the response and
#' the groups used; `model.matrix()` the indicators of the groups, the
#' cell-means design whose coefficients are the group locations
#' `fit$means` (the effects are linear functions of these); `update()`
#' refits with a changed formula or arguments, as [update()] does for
#' [lm()].
#'
#' With a variance per group no single residual scale exists: `sigma()`
#' gives every group's standard deviation (REML or ML, or the robust scale),
#' named by group. `df.residual()` is \eqn{N - K}{N - K}, the degrees of
#' freedom left by K group locations, and `deviance()` the residual sum of
#' squares about the group locations, as for [lm()].
#' `augment(x, data = model.frame(x))` (broom's generic, when the generics
#' package is installed) adds `.fitted`, `.resid` and `.std.resid` (the
#' Pearson residual) to the model frame or to `data`.
#'
#' With emmeans installed, `emmeans(fit, ~ g)` gives the group locations
#' with their standard errors, and `pairs()` and `contrast()` any linear
#' function of them, with the covariance of the locations (independent
#' groups, each with its own variance) and Satterthwaite's degrees of
#' freedom of each linear function from the groups' own variances: for a
#' pair of groups Welch's, so that `pairs(emmeans(fit, ~ g), adjust =
#' "none")` gives the numbers of `t.test(var.equal = FALSE)` (of the robust
#' locations' analogue for robust fits, an approximation).
#'
#' @param x,object,formula A fit from [fit_group_effects()] with one response.
#' @param formula. Changes to the formula, as in [update.formula()].
#' @param evaluate Evaluate the new call (`TRUE`) or return it.
#' @param ... For `update()`: arguments to change; unused otherwise.
#' @importFrom stats formula terms model.frame model.matrix update sigma df.residual deviance
#' @name vekra_groupfit-model
#' @examples
#' fit <- fit_group_effects(count ~ spray, data = InsectSprays)
#' formula(fit)
#' head(model.matrix(fit))
#' sigma(fit)
#' c(df.residual(fit), deviance(fit))
#' coef(update(fit, robust = "huber"))
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emm <- emmeans::emmeans(fit, ~ spray)
#'   emm
#'   head(as.data.frame(pairs(emm, adjust = "none")))
#' }
NULL

#' @rdname vekra_groupfit-model
#' @export
formula.vekra_groupfit <- function(x, ...) {
  if (!is.null(x$formula)) return(x$formula)
  stats::as.formula(sprintf("y ~ %s", x$group_name), env = globalenv())
}

#' @rdname vekra_groupfit-model
#' @export
terms.vekra_groupfit <- function(x, ...) stats::terms(stats::formula(x))

#' @rdname vekra_groupfit-model
#' @export
model.frame.vekra_groupfit <- function(formula, ...) {
  f <- stats::formula(formula)
  frame <- data.frame(formula$y, formula$group)
  names(frame) <- c(deparse1(f[[2L]]), formula$group_name)
  attr(frame, "terms") <- stats::terms(f)
  frame
}

#' @rdname vekra_groupfit-model
#' @export
model.matrix.vekra_groupfit <- function(object, ...) {
  frame <- stats::setNames(data.frame(object$group), object$group_name)
  X <- stats::model.matrix(stats::as.formula(paste("~ 0 +", object$group_name)), frame)
  colnames(X) <- levels(object$group)
  X
}

#' @rdname vekra_groupfit-model
#' @export
update.vekra_groupfit <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!missing(formula.)) {
    call[[2L]] <- stats::update.formula(stats::formula(object), formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (nm in names(extras)) call[[nm]] <- extras[[nm]]
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname vekra_groupfit-model
#' @export
sigma.vekra_groupfit <- function(object, ...) sqrt(object$sigma2)

#' @rdname vekra_groupfit-model
#' @export
df.residual.vekra_groupfit <- function(object, ...) object$N - length(object$sizes)

#' @rdname vekra_groupfit-model
#' @export
deviance.vekra_groupfit <- function(object, ...) sum(fit_residuals(object)^2)

# broom's augment(); registered for the generics package when installed.
augment.vekra_groupfit <- function(x, data = stats::model.frame(x), ...) {
  fitted <- stats::fitted(x)
  if (NROW(data) != length(fitted)) {
    stop_arg("augment", "data", sprintf("has %d rows", NROW(data)),
             sprintf("the %d observations of the fit are expected", length(fitted)))
  }
  data <- as.data.frame(data)
  data$.fitted <- fitted
  data$.resid <- stats::residuals(x)
  data$.std.resid <- stats::residuals(x, type = "pearson")
  data
}

# emmeans: the reference grid of the group locations; registered when
# emmeans is installed.
recover_data.vekra_groupfit <- function(object, ...) {
  frame <- stats::model.frame(object)
  emmeans::recover_data(object$call, stats::delete.response(stats::terms(object)),
                        na.action = NULL, frame = frame, ...)
}

emm_basis.vekra_groupfit <- function(object, trms, xlev, grid, ...) {
  lev <- levels(object$group)
  g <- factor(grid[[object$group_name]], levels = lev)
  X <- stats::model.matrix(~ 0 + g)
  dimnames(X) <- list(NULL, lev)
  v <- unname(object$var_means)
  dof <- unname(object$sizes) - 1
  dffun <- function(k, dfargs) {
    terms <- k^2 * dfargs$v
    sum(terms)^2 / sum(terms^2 / dfargs$dof)
  }
  list(X = X, bhat = unname(object$means), nbasis = matrix(NA), V = diag(v, length(v)),
       dffun = dffun, dfargs = list(v = v, dof = dof), misc = list())
}
