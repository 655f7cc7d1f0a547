# Methods for generics of suggested packages, registered when those
# packages are installed (no hard dependency).

generics_methods <- list(
  tidy = c("vekra_groupfit"),
  glance = c("vekra_groupfit")
)

register_generics_methods <- function() {
  if (!requireNamespace("generics", quietly = TRUE)) return(invisible(FALSE))
  ns <- asNamespace("vekra")
  for (generic in names(generics_methods)) {
    for (cls in generics_methods[[generic]]) {
      registerS3method(generic, cls, get(paste0(generic, "_", cls), envir = ns),
                       envir = asNamespace("generics"))
    }
  }
  invisible(TRUE)
}

.onLoad <- function(libname, pkgname) {
  register_generics_methods()
}
