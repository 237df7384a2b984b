// The pager's earlier name, for the views that import it so.
export { Pager as Pagination } from "./Pager";
