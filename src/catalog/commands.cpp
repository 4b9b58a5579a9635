/*
 * Turns the words after `index` and `search` into calls on the catalog and prints the outcome;
 * errors from the catalog go back to the caller unchanged.
 */
#include "catalog/catalog.h"

namespace kluva::catalog {

Result<void> index_command(cli::Args const& args)
{
    // "--" before the folder lets a name that begins with "-" through.
    std::size_t const first = !args.empty() && args[0] == "--" ? 1 : 0;
    if (args.size() <= first)
        return fail("Expected folder");
    std::size_t count = TRY(index(args[first]));
    return cli::print("Indexed " + std::to_string(count) + " files\n");
}

Result<void> search_command(cli::Args const& args)
{
    // Without arguments the query stays empty, and an empty query matches every row.
    std::string query;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            query += ' ';
        query += args[i];
    }
    std::string result = TRY(search(query));
    return cli::print(result + "\n");
}

}
