// Module resolve hook: a relative import from a module loaded with a "?page=N" query gets the
// same query, so every page load in a test runs its own copy of the page modules.
export async function resolve(specifier, context, nextResolve) {
  const resolved = await nextResolve(specifier, context);
  const parent = context.parentURL ? new URL(context.parentURL) : null;
  if (parent && parent.searchParams.has("page") && /^\.\.?\//.test(specifier)) {
    const url = new URL(resolved.url);
    url.search = parent.search;
    return { ...resolved, url: url.href, shortCircuit: true };
  }
  return resolved;
}
