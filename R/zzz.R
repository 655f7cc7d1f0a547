# S3 methods for generics owned by suggested packages. Each is registered
# when the owning package's namespace is loaded, now or later, so that the
# package stays a suggestion. A fit adds its methods to the list: the name
# is the generic, the value the class.
generics_methods <- c(tidy = "vekra_heterolm", glance = "vekra_heterolm", augment = "vekra_heterolm",
                      tidy = "vekra_groupfit", glance = "vekra_groupfit", augment = "vekra_groupfit")
generics_methods <- c(generics_methods, tidy = "vekra_randomfit", glance = "vekra_randomfit",
                      augment = "vekra_randomfit")
emmeans_methods <- c(recover_data = "vekra_groupfit", emm_basis = "vekra_groupfit",
                     recover_data = "vekra_heterolm", emm_basis = "vekra_heterolm")
nlme_methods <- c(fixef = "vekra_randomfit", ranef = "vekra_randomfit")

register_generics_methods <- function(methods = generics_methods, package = "generics") {
  ns <- environment(register_generics_methods)
  for (i in seq_along(methods)) {
    generic <- names(methods)[i]
    fun <- get0(paste0(generic, ".", methods[[i]]), envir = ns, mode = "function", inherits = FALSE)
    if (!is.null(fun)) register_method_on_load(package, generic, methods[[i]], fun)
  }
  invisible()
}

register_method_on_load <- function(package, generic, class, fun) {
  force(package); force(generic); force(class); force(fun)  # the hook may run much later
  register <- function(...) {
    envir <- asNamespace(package)
    if (exists(generic, envir = envir, mode = "function", inherits = FALSE)) {
      registerS3method(generic, class, fun, envir = envir)
    }
  }
  if (isNamespaceLoaded(package)) register()
  setHook(packageEvent(package, "onLoad"), register)
}

.onLoad <- function(libname, pkgname) {
  # marks the children of fork(), which then run on one thread (see
  # ?vekra_threads)
  .Call(C_vekra_init)
  register_generics_methods()
  register_generics_methods(emmeans_methods, "emmeans")
  register_generics_methods(nlme_methods, "nlme")
}
